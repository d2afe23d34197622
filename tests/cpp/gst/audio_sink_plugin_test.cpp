// The web view's sinks as the plugin registers them: which system sink each
// wraps, how short its buffer is, and in which order the automatic choice
// tries them.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Loads the built plugin once for the whole suite, so the tests can create its elements by factory
// name and compare ranks in the registry.
class AudioSinkPlugin : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GStreamer has to be initialised before the plugin can be loaded.
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(VEKKO_GST_PLUGIN_FILE, &error);
        ASSERT_NE(plugin, nullptr) << (error != nullptr ? error->message : "");
        // Drops the reference the load returned; the registry keeps the plugin available.
        gst_object_unref(plugin);
    }

    // The system sink inside `element`, or null.
    static GstElement* inner(GstElement* element) {
        // Looks at the first child alone, which is enough for a bin that wraps one sink.
        GstIterator* it = gst_bin_iterate_elements(GST_BIN(element));
        GValue item = G_VALUE_INIT;
        GstElement* found = nullptr;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            found = GST_ELEMENT(g_value_get_object(&item));
        }
        // Releases the value's reference, so the returned pointer is borrowed and stays valid as
        // long as the bin holds the child.
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }

    // A factory that is not installed counts as GST_RANK_NONE, so the comparisons still work on a
    // machine without, say, alsasink.
    static guint rank(const char* factoryName) {
        GstElementFactory* factory = gst_element_factory_find(factoryName);
        if (factory == nullptr) return GST_RANK_NONE;
        const guint value = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
        gst_object_unref(factory);
        return value;
    }
};

// g_object_get writes as many bytes as the property's type has, so this fits 64-bit properties
// alone.
gint64 int64Property(GstElement* element, const char* name) {
    gint64 value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
}

std::string clientName(GstElement* element) {
    gchar* name = nullptr;
    // Hands back a newly allocated copy, which is freed below once it is in the std::string.
    g_object_get(element, "client-name", &name, nullptr);
    std::string value = name != nullptr ? name : "";
    g_free(name);
    return value;
}

TEST_F(AudioSinkPlugin, EachSinkWrapsItsSystemSinkWithAShortBuffer) {
    struct Case {
        const char* element;
        const char* inner;
        const char* innerName;  // JACK's port names follow it: "Vekko:out_jack_1"
    };
    for (const Case& c : {Case{"vekkojacksink", "jackaudiosink", "jack"},
                          Case{"vekkopulsesink", "pulsesink", "pulse"}}) {
        SCOPED_TRACE(c.element);
        GstElement* element = gst_element_factory_make(c.element, nullptr);
        ASSERT_NE(element, nullptr);
        // A new element starts with a floating reference; sinking it makes the test the owner, so
        // the unref at the end of the loop destroys it.
        gst_object_ref_sink(element);
        GstElement* sink = inner(element);
        ASSERT_NE(sink, nullptr);
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(sink)), c.inner);
        EXPECT_STREQ(GST_OBJECT_NAME(sink), c.innerName);
        EXPECT_EQ(clientName(sink), "Vekko");
        if (g_str_equal(c.inner, "jackaudiosink")) {
            gboolean lowLatency = FALSE;
            g_object_get(sink, "low-latency", &lowLatency, nullptr);
            EXPECT_TRUE(lowLatency);
        } else {
            // Both values are in microseconds: a 20 ms buffer moved in 5 ms segments, so four
            // segments fill it.
            EXPECT_EQ(int64Property(sink, "buffer-time"), 20000);
            EXPECT_EQ(int64Property(sink, "latency-time"), 5000);
        }
        // The wrapper needs a pad of its own named "sink", or nothing upstream could link to it.
        // The lookup returns a reference that must be given back.
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        EXPECT_NE(pad, nullptr);
        if (pad != nullptr) gst_object_unref(pad);
        gst_object_unref(element);
    }
}

// The automatic choice takes the highest rank that opens: JACK, then
// PulseAudio (PipeWire's too), then the system's own sinks.
TEST_F(AudioSinkPlugin, RanksPutJackBeforePulseBeforeTheSystemSinks) {
    // Strict comparisons, because equal ranks would not settle the order.
    EXPECT_GT(rank("vekkojacksink"), rank("vekkopulsesink"));
    EXPECT_GT(rank("vekkopulsesink"), rank("pulsesink"));
    EXPECT_GT(rank("vekkopulsesink"), rank("alsasink"));
}

}  // namespace

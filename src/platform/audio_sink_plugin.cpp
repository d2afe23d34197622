// A GStreamer plugin for the web process, which finds it through the folder
// the shell adds to GST_PLUGIN_PATH (audio_output.cpp). Its one element,
// "vekkojacksink", is GStreamer's JACK sink ranked above the system's sinks:
// the web view's automatic sink choice takes it whenever a JACK server
// answers and falls through to PulseAudio or ALSA otherwise. Once in the web
// view's audio pipeline, it can shorten the queue the page renders into.
#include <gst/gst.h>

namespace {

constexpr const char* kInnerSink = "jackaudiosink";
constexpr const char* kClientName = "Vekko";
constexpr gint64 kBufferTimeUs = 100000;               // the web view's own choice for this sink
constexpr const char* kWebAudioQueue = "webaudioSrc";  // the web view's appsrc

}  // namespace

G_BEGIN_DECLS
#define VEKKO_TYPE_JACK_SINK (vekko_jack_sink_get_type())
G_DECLARE_FINAL_TYPE(VekkoJackSink, vekko_jack_sink, VEKKO, JACK_SINK, GstBin)
G_END_DECLS

struct _VekkoJackSink {
    GstBin parent;
    GstElement* sink;  // owned by the bin; null when GStreamer has no JACK sink
};

G_DEFINE_TYPE(VekkoJackSink, vekko_jack_sink, GST_TYPE_BIN)

namespace {

// A user who ranks GStreamer's JACK sink out (GST_PLUGIN_FEATURE_RANK=
// jackaudiosink:NONE) wants the web view's sound out of the JACK graph.
bool jackRankedOut() {
    GstElementFactory* factory = gst_element_factory_find(kInnerSink);
    if (factory == nullptr) return true;
    const bool out = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)) == GST_RANK_NONE;
    gst_object_unref(factory);
    return out;
}

GstElement* outermost(GstElement* element) {
    auto* top = GST_ELEMENT(gst_object_ref(element));
    for (GstObject* up = gst_object_get_parent(GST_OBJECT(top)); up != nullptr;
         up = gst_object_get_parent(GST_OBJECT(top))) {
        gst_object_unref(top);
        top = GST_ELEMENT(up);
    }
    return top;
}

// The page renders 128-frame quanta (2.9 ms at 44.1 kHz) into an appsrc that
// the pipeline drains at playing pace; the web view lets two wait there, and
// each one waiting is a quantum between a note and its sound. appsrc blocks
// the renderer while max-bytes are queued, so 1 keeps a single one. Opt-in
// (VEKKO_SHORT_AUDIO_QUEUE=1): in bench/audio-latency.js on a busy machine
// the median fell by 4 ms but p90 and dropouts grew.
void shortenWebAudioQueue(GstElement* self) {
    const char* wanted = g_getenv("VEKKO_SHORT_AUDIO_QUEUE");
    if (wanted == nullptr || !g_str_equal(wanted, "1")) return;
    GstElement* top = outermost(self);
    GstElement* queue =
        GST_IS_BIN(top) ? gst_bin_get_by_name(GST_BIN(top), kWebAudioQueue) : nullptr;
    GstElementFactory* factory = queue != nullptr ? gst_element_get_factory(queue) : nullptr;
    if (factory != nullptr && g_str_equal(GST_OBJECT_NAME(factory), "appsrc")) {
        g_object_set(queue, "max-bytes", static_cast<guint64>(1), nullptr);
    }
    if (queue != nullptr) gst_object_unref(queue);
    gst_object_unref(top);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY &&
        (VEKKO_JACK_SINK(element)->sink == nullptr || jackRankedOut())) {
        return GST_STATE_CHANGE_FAILURE;
    }
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) shortenWebAudioQueue(element);
    return GST_ELEMENT_CLASS(vekko_jack_sink_parent_class)->change_state(element, transition);
}

gboolean pluginInit(GstPlugin* plugin) {
    // Above pulsesink (PRIMARY + 10); without a JACK server it fails to open
    // and the automatic choice moves on.
    return gst_element_register(plugin, "vekkojacksink", GST_RANK_PRIMARY + 20,
                                VEKKO_TYPE_JACK_SINK);
}

}  // namespace

static void vekko_jack_sink_init(VekkoJackSink* self) {
    self->sink = gst_element_factory_make(kInnerSink, "jack");
    if (self->sink == nullptr) return;
    g_object_set(self->sink, "client-name", kClientName, "buffer-time", kBufferTimeUs, nullptr);
    gst_bin_add(GST_BIN(self), self->sink);
    GstPad* target = gst_element_get_static_pad(self->sink, "sink");
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", target));
    gst_object_unref(target);
}

static void vekko_jack_sink_class_init(VekkoJackSinkClass* klass) {
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
        GST_STATIC_CAPS("audio/x-raw, format=(string)F32LE, layout=(string)interleaved"));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_set_static_metadata(element, "Vekko JACK sink", "Sink/Audio",
                                          "GStreamer's JACK sink, chosen first", "Vekko");
    element->change_state = changeState;
}

#define PACKAGE "vekko"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vekko, "Vekko's audio output", pluginInit,
                  VEKKO_VERSION, "Proprietary", "vekko", "https://vekko.app")

// A GStreamer plugin for the web process, which finds it through the folder
// the shell adds to GST_PLUGIN_PATH (audio_output.cpp). Its elements wrap
// GStreamer's JACK and PulseAudio sinks, ranked above the system's own, so
// the web view's automatic sink choice takes "vekkojacksink" whenever a JACK
// server answers, then "vekkopulsesink" whenever a PulseAudio server does
// (PipeWire's included), and falls through to the plain sinks otherwise.
//
// What they change is the sink's buffer. The page's output is marked as a gap
// whenever it is silent, and the sink drops gaps instead of queueing them: a
// hit after silence finds the queue empty and sounds soon, but while anything
// sounds (a ringing voice, the loop) the queue stays as deep as the buffer, so
// every hit waits behind it: 100 ms at the web view's own setting. Measured in
// bench/audio-latency.js, a hit while the page sounds took ~110 ms through
// either sink before, ~25 ms (JACK) and ~31 ms (PulseAudio) now.
#include <gst/gst.h>

namespace {

constexpr const char* kClientName = "Vekko";
constexpr const char* kWebAudioQueue = "webaudioSrc";  // the web view's appsrc

struct SinkKind {
    const char* element;  // the factory name this plugin registers
    const char* typeName;
    const char* longName;
    const char* inner;      // the system sink it wraps
    const char* innerName;  // JACK names the client's ports after it: "out_jack_1"
    const char* caps;
    guint rank;
    void (*configure)(GstElement* inner);
    const char* description;
};

bool hasProperty(GstElement* element, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

void configureJack(GstElement* sink) {
    g_object_set(sink, "client-name", kClientName, nullptr);
    // Sized by the server's period rather than in time (GStreamer 1.20 on).
    if (hasProperty(sink, "low-latency")) {
        g_object_set(sink, "low-latency", TRUE, nullptr);
    } else {
        g_object_set(sink, "buffer-time", static_cast<gint64>(100000), nullptr);
    }
}

// 10 ms measured no shorter through PulseAudio's own queue; 20 ms leaves a
// busy desktop room before the sound breaks up.
void configurePulse(GstElement* sink) {
    g_object_set(sink, "client-name", kClientName, "buffer-time", static_cast<gint64>(20000),
                 "latency-time", static_cast<gint64>(5000), nullptr);
}

// Above pulsesink (PRIMARY + 10) and each other: JACK first, as a musician who
// runs a JACK server means it. A sink that cannot reach its server fails to
// open and the automatic choice moves on.
const SinkKind kKinds[] = {
    {"vekkojacksink", "VekkoJackSink", "Vekko JACK sink", "jackaudiosink", "jack",
     "audio/x-raw, format=(string)F32LE, layout=(string)interleaved", GST_RANK_PRIMARY + 20,
     configureJack, "GStreamer's JACK sink, chosen first, with a short buffer"},
    {"vekkopulsesink", "VekkoPulseSink", "Vekko PulseAudio sink", "pulsesink", "pulse",
     "audio/x-raw", GST_RANK_PRIMARY + 15, configurePulse,
     "GStreamer's PulseAudio sink, chosen before the system's, with a short buffer"},
};

struct VekkoSink {
    GstBin parent;
    GstElement* sink;  // owned by the bin; null when GStreamer lacks the inner sink
};

struct VekkoSinkClass {
    GstBinClass parent;
    const SinkKind* kind;
};

GstElementClass* binClass = nullptr;

const SinkKind& kindOf(GstElement* element) {
    return *reinterpret_cast<VekkoSinkClass*>(G_OBJECT_GET_CLASS(element))->kind;
}

// A user who ranks the inner sink out (GST_PLUGIN_FEATURE_RANK=
// jackaudiosink:NONE) wants the web view's sound away from that server.
bool rankedOut(const char* inner) {
    GstElementFactory* factory = gst_element_factory_find(inner);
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
        (reinterpret_cast<VekkoSink*>(element)->sink == nullptr ||
         rankedOut(kindOf(element).inner))) {
        return GST_STATE_CHANGE_FAILURE;
    }
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) shortenWebAudioQueue(element);
    return binClass->change_state(element, transition);
}

void classInit(gpointer klass, gpointer data) {
    const auto* kind = static_cast<const SinkKind*>(data);
    reinterpret_cast<VekkoSinkClass*>(klass)->kind = kind;
    binClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstCaps* caps = gst_caps_from_string(kind->caps);
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    gst_element_class_set_static_metadata(element, kind->longName, "Sink/Audio", kind->description,
                                          "Vekko");
    element->change_state = changeState;
}

void instanceInit(GTypeInstance* instance, gpointer klass) {
    auto* self = reinterpret_cast<VekkoSink*>(instance);
    const SinkKind& kind = *static_cast<VekkoSinkClass*>(klass)->kind;
    self->sink = gst_element_factory_make(kind.inner, kind.innerName);
    if (self->sink == nullptr) return;
    kind.configure(self->sink);
    gst_bin_add(GST_BIN(self), self->sink);
    GstPad* target = gst_element_get_static_pad(self->sink, "sink");
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", target));
    gst_object_unref(target);
}

GType registerType(const SinkKind& kind) {
    if (GType known = g_type_from_name(kind.typeName); known != 0) return known;
    GTypeInfo info{};
    info.class_size = sizeof(VekkoSinkClass);
    info.class_init = classInit;
    info.class_data = &kind;
    info.instance_size = sizeof(VekkoSink);
    info.instance_init = instanceInit;
    return g_type_register_static(GST_TYPE_BIN, kind.typeName, &info, GTypeFlags(0));
}

gboolean pluginInit(GstPlugin* plugin) {
    for (const SinkKind& kind : kKinds) {
        if (!gst_element_register(plugin, kind.element, kind.rank, registerType(kind))) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

#define PACKAGE "vekko"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vekko, "Vekko's audio output", pluginInit,
                  VEKKO_VERSION, "Proprietary", "vekko", "https://vekko.app")

#pragma once
// The page's sound leaves through the web process's GStreamer pipeline, which
// finds its plugins through the environment it inherits from the shell.
// Before the first web view exists, the shell adds the folder of Vekko's own
// sink plugin (audio_sink_plugin.cpp): JACK chosen whenever a server answers;
// and asks PipeWire, when it is the JACK server, for short periods. A search
// path the user set keeps its folders, searched first, and a latency the user
// set stays; VEKKO_LOW_LATENCY_AUDIO=0 changes nothing.

#include <functional>
#include <string>
#include <vector>

namespace vekko::platform {

struct EnvironmentSetting {
    std::string name;
    std::string value;

    bool operator==(const EnvironmentSetting&) const = default;
};

// A variable's value, null when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The variables to set, given the environment and the folder holding the
// sink plugin (empty when the program was built without it).
std::vector<EnvironmentSetting> lowLatencyAudioSettings(const EnvironmentLookup& lookup,
                                                        const std::string& pluginFolder);

// Applies them to this process. Call while it has a single thread, before
// the first web view.
void prepareAudioOutput();

// This process's environment, as a lookup; and setting variables in it (while
// it has a single thread).
const char* processEnvironment(const char* name);
void applyEnvironment(const std::vector<EnvironmentSetting>& settings);

}  // namespace vekko::platform

#include "audio_output.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vekko::platform {
namespace {

constexpr const char* kPluginFolder = "gstreamer-1.0";  // beside the program, in a build tree
constexpr const char* kPluginFile = "libgstvekko.so";
// Installed, it sits in a private library folder instead (cmake/install.cmake).
constexpr const char* kInstalledPluginFolder = VEKKO_INSTALLED_PLUGIN_FOLDER;
// PipeWire runs its graph 1024 frames at a time unless a client asks for
// less; through PipeWire's JACK library the live voices and the page's JACK
// sink ask for the period musicians choose on JACK. Other servers ignore it.
constexpr const char* kPipeWireLatency = "256/48000";

bool set(const char* value) { return value != nullptr && *value != '\0'; }

bool listsFolder(std::string_view path, std::string_view folder) {
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t end = std::min(path.find(':', from), path.size());
        if (path.substr(from, end - from) == folder) return true;
        from = end + 1;
    }
    return false;
}

// GStreamer reads GST_PLUGIN_PATH_1_0 instead of GST_PLUGIN_PATH when it is set.
void addPluginFolder(const EnvironmentLookup& lookup, const std::string& folder,
                     std::vector<EnvironmentSetting>& settings) {
    const char* name =
        set(lookup("GST_PLUGIN_PATH_1_0")) ? "GST_PLUGIN_PATH_1_0" : "GST_PLUGIN_PATH";
    const char* path = lookup(name);
    if (!set(path)) {
        settings.push_back({name, folder});
    } else if (!listsFolder(path, folder)) {
        settings.push_back({name, std::string(path) + ":" + folder});
    }
}

std::string pluginFolder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    for (const char* relative : {kPluginFolder, kInstalledPluginFolder}) {
        const std::filesystem::path folder = (program.parent_path() / relative).lexically_normal();
        if (std::filesystem::exists(folder / kPluginFile, error)) return folder.string();
    }
    return {};
}

}  // namespace

std::vector<EnvironmentSetting> lowLatencyAudioSettings(const EnvironmentLookup& lookup,
                                                        const std::string& pluginFolder) {
    const char* wanted = lookup("VEKKO_LOW_LATENCY_AUDIO");
    if (set(wanted) && std::string_view(wanted) == "0") return {};
    std::vector<EnvironmentSetting> settings;
    if (!pluginFolder.empty()) addPluginFolder(lookup, pluginFolder, settings);
    if (!set(lookup("PIPEWIRE_LATENCY")))
        settings.push_back({"PIPEWIRE_LATENCY", kPipeWireLatency});
    return settings;
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

void applyEnvironment(const std::vector<EnvironmentSetting>& settings) {
    for (const EnvironmentSetting& setting : settings) {
        setenv(setting.name.c_str(), setting.value.c_str(), 1);
    }
}

void prepareAudioOutput() {
    applyEnvironment(lowLatencyAudioSettings(processEnvironment, pluginFolder()));
}

}  // namespace vekko::platform

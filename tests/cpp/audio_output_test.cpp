/*
 * Checks two functions that turn the process environment into a list of variables to set, one for
 * low-latency audio and one for how WebKit paints. Each case describes an environment as a map and
 * passes it in through a lookup callback, so no case has to change the real one. The answer is
 * compared as a whole vector, so the order of the settings counts as well as their values.
 */
#include "platform/audio_output.h"
#include "platform/rendering.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vekko::platform {
namespace {

constexpr const char* kFolder = "/opt/vekko/gstreamer-1.0";

// An empty `pluginFolder` stands for a build without the plugin. `expected` lists just what has to
// be set, so a variable that is already right is absent from it.
struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string pluginFolder;
    std::vector<EnvironmentSetting> expected;
};

TEST(AudioOutput, AddsThePluginFolderAndPipeWiresPeriodKeepingTheUsers) {
    const std::string folder = kFolder;
    // 256 samples at 48000 per second, a period of about 5.3 ms.
    const EnvironmentSetting period = {"PIPEWIRE_LATENCY", "256/48000"};
    const std::vector<Case> cases = {
        {"nothing set", {}, folder, {{"GST_PLUGIN_PATH", folder}, period}},
        {"an empty path counts as unset",
         {{"GST_PLUGIN_PATH", ""}, {"PIPEWIRE_LATENCY", ""}},
         folder,
         {{"GST_PLUGIN_PATH", folder}, period}},
        {"the user's folders stay first",
         {{"GST_PLUGIN_PATH", "/a:/b"}},
         folder,
         {{"GST_PLUGIN_PATH", "/a:/b:" + folder}, period}},
        {"a folder already listed is not added twice",
         {{"GST_PLUGIN_PATH", "/a:" + folder + ":/b"}},
         folder,
         {period}},
        {"a longer name is another folder",
         {{"GST_PLUGIN_PATH", folder + "-old"}},
         folder,
         {{"GST_PLUGIN_PATH", folder + "-old:" + folder}, period}},
        {"GStreamer reads the versioned path instead when it is set",
         {{"GST_PLUGIN_PATH_1_0", "/c"}, {"GST_PLUGIN_PATH", "/a"}},
         folder,
         {{"GST_PLUGIN_PATH_1_0", "/c:" + folder}, period}},
        {"the user's PipeWire period stays",
         {{"PIPEWIRE_LATENCY", "128/48000"}},
         folder,
         {{"GST_PLUGIN_PATH", folder}}},
        {"built without the plugin, PipeWire still asked", {}, "", {period}},
        {"switched off", {{"VEKKO_LOW_LATENCY_AUDIO", "0"}}, folder, {}},
        {"any other switch value leaves it on",
         {{"VEKKO_LOW_LATENCY_AUDIO", "1"}},
         folder,
         {{"GST_PLUGIN_PATH", folder}, period}},
    };
    for (const Case& c : cases) {
        // Answers like getenv: null for an absent variable, an empty string for one set to
        // nothing. The pointer refers into the case's own map, which outlives the call.
        const auto lookup = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(lowLatencyAudioSettings(lookup, c.pluginFolder), c.expected) << c.what;
    }
}

TEST(Rendering, AsksForCpuPaintingOnlyWithoutAGpuAndUnlessTheUserChose) {
    const std::vector<EnvironmentSetting> cpu = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
    struct RenderCase {
        const char* what;
        std::map<std::string, std::string> environment;
        bool gpu;
        std::vector<EnvironmentSetting> expected;
    };
    // A value set by the user wins either way: "0" without a GPU yields no setting, although the
    // same machine with nothing set gets "1".
    for (const RenderCase& c : {
             RenderCase{"software GL", {}, false, cpu},
             RenderCase{"a GPU", {}, true, {}},
             RenderCase{"the user asked for GPU painting",
                        {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
                        false,
                        {}},
             RenderCase{
                 "the user set it already", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, true, {}},
         }) {
        const auto lookup = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(renderingSettings(lookup, c.gpu), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace vekko::platform

#pragma once
// Without a GPU, WebKit's GPU painting runs on Mesa's software GL, where its
// first frame of a full page waits hundreds of milliseconds for shader
// compiles; its CPU painting draws the same frame in a fraction of that. So
// on a machine with no usable render node the shell asks for CPU painting,
// unless the user chose either way. Machines with a GPU are left alone.

#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace vekko::platform {

// The variables to set, given the environment and whether a GPU render node
// can be opened.
std::vector<EnvironmentSetting> renderingSettings(const EnvironmentLookup& lookup,
                                                  bool gpuRenderNode);

// Applies them to this process. Call while it has a single thread, before
// the first web view.
void prepareRendering();

}  // namespace vekko::platform

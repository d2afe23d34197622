#include "rendering.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vekko::platform {
namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// DRM render nodes are where GL finds a GPU; none that this user may open
// means Mesa's software rasteriser.
bool openableRenderNode() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<EnvironmentSetting> renderingSettings(const EnvironmentLookup& lookup,
                                                  bool gpuRenderNode) {
    if (gpuRenderNode || lookup(kCpuPainting) != nullptr) return {};
    return {{kCpuPainting, "1"}};
}

void prepareRendering() {
    applyEnvironment(renderingSettings(processEnvironment, openableRenderNode()));
}

}  // namespace vekko::platform

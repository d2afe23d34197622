/*
 * Registers three UI-thread commands that read or change the window through a WindowPort. Incoming
 * numbers are clamped to WindowBounds before the port gets them, and an error text from the port
 * turns into a failed CommandResult.
 */
#include "window_commands.h"

#include <algorithm>

namespace vekko {
namespace {

CommandResult getWindowSize(WindowPort& window) {
    auto scale = window.scaleFactor();
    if (auto* error = std::get_if<std::string>(&scale)) return CommandResult::fail(*error);
    auto size = window.contentSize();
    if (auto* error = std::get_if<std::string>(&size)) return CommandResult::fail(*error);
    const double factor = std::get<double>(scale);
    const PhysicalSize px = std::get<PhysicalSize>(size);
    // Dividing by the scale factor turns physical pixels into logical points: 1600 px at factor 2
    // gives 800.
    return CommandResult::ok({{"width", px.width / factor}, {"height", px.height / factor}});
}

CommandResult setWindowSize(WindowPort& window, double width, double height) {
    using B = WindowBounds;
    // NaN cannot arrive: JSON has no such number.
    width = std::clamp(width, B::kMinWidth, B::kMaxWidth);
    // Out-of-range sizes are adjusted, not refused: 300 by 5000 is set as 480 by 2400, and the
    // caller still gets ok without the adjusted values.
    height = std::clamp(height, B::kMinHeight, B::kMaxHeight);
    if (auto error = window.setContentSize(width, height)) {
        return CommandResult::fail("ウィンドウサイズ設定失敗: " + *error);
    }
    return CommandResult::ok();
}

CommandResult setWebviewZoom(WindowPort& window, double zoom) {
    zoom = std::clamp(zoom, WindowBounds::kMinZoom, WindowBounds::kMaxZoom);
    if (auto error = window.setZoom(zoom)) return CommandResult::fail("ズーム設定失敗: " + *error);
    return CommandResult::ok();
}

}  // namespace

// The handlers capture the port by reference, so it must outlive every call made through the
// table.
void addWindowCommands(CommandTable& table, WindowPort& window) {
    table.add({"get_window_size", {}, Affinity::UiThread, [&window](Args&) {
                   return getWindowSize(window);
               }});
    table.add({"set_window_size",
               {{"width", ArgType::Number}, {"height", ArgType::Number}},
               Affinity::UiThread,
               [&window](Args& a) {
                   return setWindowSize(window, a.number("width"), a.number("height"));
               }});
    table.add(
        {"set_webview_zoom", {{"zoom", ArgType::Number}}, Affinity::UiThread, [&window](Args& a) {
             return setWebviewZoom(window, a.number("zoom"));
         }});
}

}  // namespace vekko

#pragma once
// The window commands: content size in logical points and the web view's zoom.

#include <optional>
#include <string>

#include "command_table.h"

namespace vekko {

struct PhysicalSize {
    double width = 0;   // physical pixels
    double height = 0;  // physical pixels
};

// What the window commands need of the window system. Failures come back as
// the window system's own error text.
class WindowPort {
  public:
    virtual ~WindowPort() = default;
    virtual std::variant<double, std::string> scaleFactor() = 0;
    virtual std::variant<PhysicalSize, std::string> contentSize() = 0;
    // Sizes in logical points; an error text or nothing.
    virtual std::optional<std::string> setContentSize(double width, double height) = 0;
    virtual std::optional<std::string> setZoom(double zoom) = 0;
};

struct WindowBounds {
    static constexpr double kMinWidth = 480, kMaxWidth = 3840;    // logical points
    static constexpr double kMinHeight = 400, kMaxHeight = 2400;  // logical points
    static constexpr double kMinZoom = 0.75, kMaxZoom = 2.0;
};

void addWindowCommands(CommandTable& table, WindowPort& window);

}  // namespace vekko

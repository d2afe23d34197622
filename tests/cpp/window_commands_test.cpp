/*
 * Sends JSON command messages through a command table to an in-memory window, then checks both the
 * answer and the state the window ended up in. The fixture registers the commands on a fresh table
 * and window before each test, so a test may change the scale, size or failure text without
 * affecting the others.
 */
#include "lib/window_commands.h"

#include <gtest/gtest.h>

namespace vekko {
namespace {

class FakeWindow : public WindowPort {
  public:
    double scale = 1;
    PhysicalSize size{940, 850};
    double zoom = 1;
    // While set, the scale query and both setters report this text and change nothing; contentSize
    // still succeeds.
    std::optional<std::string> failWith;

    std::variant<double, std::string> scaleFactor() override {
        if (failWith) return *failWith;
        return scale;
    }
    std::variant<PhysicalSize, std::string> contentSize() override { return size; }
    std::optional<std::string> setContentSize(double w, double h) override {
        if (failWith) return failWith;
        // Callers pass logical points but the size is kept in physical pixels: 940.5 points at
        // scale 2 become 1881.
        size = {w * scale, h * scale};
        return std::nullopt;
    }
    std::optional<std::string> setZoom(double z) override {
        if (failWith) return failWith;
        zoom = z;
        return std::nullopt;
    }
};

struct WindowFixture : ::testing::Test {
    FakeWindow window;
    CommandTable table;
    void SetUp() override { addWindowCommands(table, window); }

    // A message refused by prepare and a command that fails in run both end up as a CommandResult
    // error.
    CommandResult call(const std::string& message) {
        auto prepared = table.prepare(message);
        if (auto* error = std::get_if<std::string>(&prepared)) return CommandResult::fail(*error);
        return std::get<PreparedCall>(prepared).run();
    }
    CommandResult setSize(double w, double h) {
        return call(R"({"cmd":"set_window_size","args":{"width":)" + nlohmann::json(w).dump() +
                    R"(,"height":)" + nlohmann::json(h).dump() + "}}");
    }
};

TEST_F(WindowFixture, SetWindowSizeClampsToTheBounds) {
    struct Case {
        double w, h, expectW, expectH;
    };
    // The scale stays 1 here, so the physical size equals the clamped logical one.
    for (const Case& c : {Case{100, 100, 480, 400}, Case{5000, 3000, 3840, 2400},
                          Case{1200, 800, 1200, 800}, Case{-5, 1e300, 480, 2400}}) {
        ASSERT_FALSE(setSize(c.w, c.h).error);
        EXPECT_EQ(window.size.width, c.expectW);
        EXPECT_EQ(window.size.height, c.expectH);
    }
}

TEST_F(WindowFixture, SizesAreInLogicalPoints) {
    window.scale = 2;
    // Rounding 940.5 to whole points would restore 1880 or 1882 instead of 1881.
    window.size = {1881, 1700};  // an odd physical width
    const auto answer = call(R"({"cmd":"get_window_size"})");
    EXPECT_EQ(answer.value["width"], 940.5);
    EXPECT_EQ(answer.value["height"], 850.0);
    // A size read back restores the same content area.
    ASSERT_FALSE(setSize(answer.value["width"], answer.value["height"]).error);
    EXPECT_EQ(window.size.width, 1881);
}

TEST_F(WindowFixture, ZoomIsClamped) {
    for (auto [given, expected] : {std::pair{3.0, 2.0}, {0.5, 0.75}, {1.25, 1.25}}) {
        ASSERT_FALSE(call(R"({"cmd":"set_webview_zoom","args":{"zoom":)" +
                          nlohmann::json(given).dump() + "}}")
                         .error);
        EXPECT_EQ(window.zoom, expected);
    }
}

TEST_F(WindowFixture, FailuresCarryTheirPrefixes) {
    // The arguments below lie within the bounds, so the port is what fails; only the setters add a
    // prefix.
    window.failWith = "no surface";
    EXPECT_EQ(call(R"({"cmd":"get_window_size"})").error, "no surface");
    EXPECT_EQ(setSize(900, 700).error, "ウィンドウサイズ設定失敗: no surface");
    EXPECT_EQ(call(R"({"cmd":"set_webview_zoom","args":{"zoom":1}})").error,
              "ズーム設定失敗: no surface");
}

}  // namespace
}  // namespace vekko

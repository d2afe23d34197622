#include "lib/command_table.h"

#include <gtest/gtest.h>

namespace vekko {
namespace {

// A table with one command of each argument type; `ran` counts handler calls.
struct TableFixture : ::testing::Test {
    CommandTable table;
    int ran = 0;
    std::vector<std::uint8_t> lastBytes;

    void SetUp() override {
        table.add({"save_binary_dialog",
                   {{"defaultName", ArgType::String}, {"data", ArgType::ByteArray}},
                   Affinity::Worker,
                   [this](Args& a) {
                       ++ran;
                       lastBytes = a.takeBytes("data");
                       return CommandResult::ok(a.string("defaultName"));
                   }});
        table.add(
            {"set_webview_zoom", {{"zoom", ArgType::Number}}, Affinity::UiThread, [this](Args& a) {
                 ++ran;
                 return CommandResult::ok(a.number("zoom"));
             }});
        table.add({"get_window_size", {}, Affinity::UiThread, [this](Args&) {
                       ++ran;
                       return CommandResult::ok({{"width", 940}, {"height", 850}});
                   }});
    }

    // Runs the call and answers the page's envelope, as the bridge would.
    nlohmann::json call(std::string_view message) {
        auto prepared = table.prepare(message);
        if (auto* error = std::get_if<std::string>(&prepared)) {
            return nlohmann::json::parse(encodeAnswer(CommandResult::fail(*error)));
        }
        return nlohmann::json::parse(encodeAnswer(std::get<PreparedCall>(prepared).run()));
    }
};

TEST_F(TableFixture, RunsKnownCommandsWithTheirArguments) {
    EXPECT_EQ(call(R"({"cmd":"get_window_size"})"),
              nlohmann::json::parse(R"({"ok":true,"value":{"width":940,"height":850}})"));
    EXPECT_EQ(call(R"({"cmd":"get_window_size","args":null})")["ok"], true);
    EXPECT_EQ(call(R"({"cmd":"set_webview_zoom","args":{"zoom":1.25}})")["value"], 1.25);
    // Integers are numbers like any other; extra keys are ignored.
    EXPECT_EQ(call(R"({"cmd":"set_webview_zoom","args":{"zoom":2,"x":"y"}})")["value"], 2.0);
    EXPECT_EQ(ran, 4);
}

TEST_F(TableFixture, NamesMatchExactly) {
    for (const char* name : {"GET_WINDOW_SIZE", "get_window_size ", " get_window_size",
                             "get_window", "get_window_size\\u0000", ""}) {
        SCOPED_TRACE(name);
        const auto answer = call(std::string(R"({"cmd":")") + name + R"("})");
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer["error"].get<std::string>().find("not found"), std::string::npos);
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(TableFixture, ByteArraysAcceptOnlyIntegersFrom0To255) {
    struct Case {
        const char* data;
        bool accepted;
    };
    const Case cases[] = {
        {"[0,255,7]", true}, {"[]", true},     {"[256]", false},
        {"[-1]", false},     {"[1.5]", false}, {R"(["2"])", false},
        {"[null]", false},   {"[1e3]", false}, {"[18446744073709551615]", false},
        {R"("abc")", false}, {"{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const int before = ran;
        const auto answer = call(
            std::string(R"({"cmd":"save_binary_dialog","args":{"defaultName":"a.wav","data":)") +
            c.data + "}}");
        EXPECT_EQ(answer["ok"], c.accepted);
        EXPECT_EQ(ran, before + (c.accepted ? 1 : 0));
        if (!c.accepted) {
            const std::string error = answer["error"];
            EXPECT_NE(error.find("save_binary_dialog"), std::string::npos) << error;
            EXPECT_NE(error.find("data"), std::string::npos) << error;
        }
    }
    call(R"({"cmd":"save_binary_dialog","args":{"defaultName":"a","data":[0,128,255]}})");
    EXPECT_EQ(lastBytes, (std::vector<std::uint8_t>{0, 128, 255}));
}

TEST_F(TableFixture, PackedByteListsDecodeStrictly) {
    struct Case {
        const char* packed;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    const Case cases[] = {
        {"AIL/", std::vector<std::uint8_t>{0, 130, 255}},
        {"AAEC/w==", std::vector<std::uint8_t>{0, 1, 2, 255}},
        {"AAH/", std::vector<std::uint8_t>{0, 1, 255}},
        {"QQ==", std::vector<std::uint8_t>{'A'}},
        {"", std::vector<std::uint8_t>{}},
        {"QR==", std::nullopt},  // stray bits after the last byte
        {"QQ=", std::nullopt},   // length
        {"Q===", std::nullopt},  // too much padding
        {"AA-_", std::nullopt},  // the URL alphabet is not ours
        {"AA==AA==", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        const auto answer = call(
            std::string(
                R"({"cmd":"save_binary_dialog","args":{"defaultName":"a","data":{"$vekkoBytes":")") +
            c.packed + R"("}}})");
        EXPECT_EQ(answer["ok"], c.bytes.has_value()) << answer.dump();
        if (c.bytes) {
            EXPECT_EQ(lastBytes, *c.bytes);
        }
    }
    const auto other =
        call(R"({"cmd":"save_binary_dialog","args":{"defaultName":"a","data":{"bytes":"AA=="}}})");
    EXPECT_NE(other["error"].get<std::string>().find("`data`"), std::string::npos);
}

TEST_F(TableFixture, WrongOrMissingArgumentsNameCommandAndKey) {
    struct Case {
        const char* message;
        const char* key;
    };
    const Case cases[] = {
        {R"({"cmd":"set_webview_zoom","args":{"zoom":"2"}})", "zoom"},
        {R"({"cmd":"set_webview_zoom","args":{"zoom":null}})", "zoom"},
        {R"({"cmd":"set_webview_zoom","args":{}})", "zoom"},
        {R"({"cmd":"set_webview_zoom"})", "zoom"},
        {R"({"cmd":"save_binary_dialog","args":{"data":[1]}})", "defaultName"},
        {R"({"cmd":"save_binary_dialog","args":{"defaultName":3,"data":[1]}})", "defaultName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string error = call(c.message)["error"];
        EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << error;
        EXPECT_NE(error.find(nlohmann::json::parse(c.message)["cmd"].get<std::string>()),
                  std::string::npos)
            << error;
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(TableFixture, MalformedMessagesAreAnsweredNotThrown) {
    for (const char* message : {"", "not json", "[1,2]", R"({"args":{}})", R"({"cmd":5})",
                                R"({"cmd":"set_webview_zoom","args":[1]})", R"({"cmd":"x")"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(call(message)["ok"], false);
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(TableFixture, KeepsTheCommandsAffinity) {
    auto prepared =
        table.prepare(R"({"cmd":"save_binary_dialog","args":{"defaultName":"","data":[]}})");
    EXPECT_EQ(std::get<PreparedCall>(prepared).affinity, Affinity::Worker);
    EXPECT_THROW(table.add({"get_window_size", {}, Affinity::UiThread, nullptr}), std::logic_error);
}

TEST(EncodeAnswer, ErrorsAndValuesSurviveAsJson) {
    // Texts with quotes, script-like content and invalid UTF-8 reach the page intact or replaced.
    const auto error = nlohmann::json::parse(encodeAnswer(CommandResult::fail("a\"b</script>\n")));
    EXPECT_EQ(error["error"], "a\"b</script>\n");
    const auto bad = nlohmann::json::parse(encodeAnswer(CommandResult::ok(std::string("x\xff"))));
    EXPECT_EQ(bad["value"], "x\xEF\xBF\xBD");
    EXPECT_EQ(nlohmann::json::parse(encodeAnswer(CommandResult::ok()))["value"], nullptr);
    // Keys keep the order the handler gave them.
    EXPECT_EQ(encodeAnswer(CommandResult::ok({{"version", "0.2.0"}, {"url", "https://x/"}})),
              R"({"ok":true,"value":{"version":"0.2.0","url":"https://x/"}})");
}

}  // namespace
}  // namespace vekko

/*
 * Drives the command table the way the page's bridge does: JSON text goes into `prepare`, which
 * yields either an error text or a call that is ready to run, and the result is encoded back to
 * JSON. Byte arguments can travel inside the message or be staged beforehand: opened with their
 * full size, filled slice by slice, then named by id in the message's `bytes` object. The
 * fixture's handlers count their runs, which lets the tests prove that a refused message reached
 * no handler.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace vekko {
namespace {

// A table with one command of each argument type; `ran` counts handler calls.
struct TableFixture : ::testing::Test {
    CommandTable table;
    int ran = 0;
    // What the last save_binary_dialog run received. It is kept here because that command's answer
    // carries the name alone.
    std::vector<std::uint8_t> lastBytes;

    void SetUp() override {
        // The handlers hand their arguments back, so an answer shows that a value arrived
        // unchanged and not merely that the call went through.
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
        // A refusal is encoded as a failed answer, the same shape a failing handler would give, so
        // callers look at `ok` and `error` without caring which stage refused.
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
    // A null `args` counts the same as a missing one.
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

// The error quotes the offending element as it was written. 1e3 is refused in that spelling, and
// 18446744073709551615 must not be narrowed to a byte, since its low eight bits would pass as 255.
TEST_F(TableFixture, ByteListsAcceptOnlyIntegersFrom0To255) {
    struct Case {
        const char* data;
        // Null marks a list that is accepted.
        const char* error;  // after "invalid args `data` for command `save_binary_dialog`: "
    };
    const Case cases[] = {
        {"[0,255,7]", nullptr},
        {"[]", nullptr},
        {"[256]", "element 0 is not an integer 0-255 (got 256)"},
        {"[1,-1]", "element 1 is not an integer 0-255 (got -1)"},
        {"[1.5]", "element 0 is not an integer 0-255 (got 1.5)"},
        {R"(["2"])", R"(element 0 is not an integer 0-255 (got "2"))"},
        {"[null]", "element 0 is not an integer 0-255 (got null)"},
        {"[1e3]", "element 0 is not an integer 0-255 (got 1e3)"},
        {"[18446744073709551615]", "element 0 is not an integer 0-255 (got 18446744073709551615)"},
        {R"("abc")", "expected an array of integers 0-255, got a string"},
        {"{}", "expected an array of integers 0-255, got an object"},
        {"7", "expected an array of integers 0-255, got a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // `ran` keeps growing over the loop, so each case is measured against its value just
        // before the call.
        const int before = ran;
        const auto answer = call(
            std::string(R"({"cmd":"save_binary_dialog","args":{"defaultName":"a.wav","data":)") +
            c.data + "}}");
        EXPECT_EQ(answer["ok"], c.error == nullptr);
        EXPECT_EQ(ran, before + (c.error == nullptr ? 1 : 0));
        if (c.error != nullptr) {
            EXPECT_EQ(
                answer["error"],
                std::string("invalid args `data` for command `save_binary_dialog`: ") + c.error);
        }
    }
}

// A filler that copies from `source`, as the shell's does from a request body.
StagedBytes::Filler copyFrom(std::span<const std::uint8_t> source) {
    // The filler holds a view, not a copy, so the source bytes must outlive it. It answers the
    // number of bytes written or an error text.
    return [source](std::span<std::uint8_t> room) -> std::variant<std::size_t, std::string> {
        // `room` is the free stretch that the staging offers at the slice's offset. Checking it
        // before copying keeps an oversized slice from writing past the end.
        if (source.size() > room.size()) return std::string("more bytes than announced");
        std::copy(source.begin(), source.end(), room.begin());
        return source.size();
    };
}

// Stages `bytes` in slices of `slice` bytes, as the page's bridge does.
std::uint64_t stage(StagedBytes& staged, const std::vector<std::uint8_t>& bytes,
                    std::size_t slice = 100) {
    // The full size is announced up front. If the staging is refused, std::get throws and the test
    // fails here.
    const auto id = std::get<std::uint64_t>(staged.open(bytes.size()));
    // 256 bytes in slices of 100 go in at offsets 0, 100 and 200, the last one 56 long. With no
    // bytes the loop doesn't run, and the staging is already complete.
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const auto part = std::span(bytes).subspan(at, std::min(slice, bytes.size() - at));
        EXPECT_EQ(staged.append(id, at, copyFrom(part)), std::nullopt);
    }
    return id;
}

// Every byte value, and none, through the JSON list and through staging.
TEST_F(TableFixture, BytesArriveIntactByEitherPath) {
    std::vector<std::uint8_t> every(256);
    // Counts down from 255 to 0, so all byte values occur and a mix-up of value and index would
    // show.
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(255 - i);
    for (const auto& bytes : {every, std::vector<std::uint8_t>{}}) {
        SCOPED_TRACE(bytes.size());
        const nlohmann::json listed = {{"cmd", "save_binary_dialog"},
                                       {"args", {{"defaultName", "a"}, {"data", bytes}}}};
        EXPECT_EQ(call(listed.dump())["ok"], true);
        EXPECT_EQ(lastBytes, bytes);

        // Without this the staged half could pass on the bytes left over from the JSON half.
        lastBytes.clear();
        StagedBytes staged;
        const auto id = stage(staged, bytes);
        const nlohmann::json named = {{"cmd", "save_binary_dialog"},
                                      {"bytes", {{"data", id}}},
                                      {"args", {{"defaultName", "a"}}}};
        auto prepared = table.prepare(named.dump(), &staged);
        ASSERT_TRUE(std::holds_alternative<PreparedCall>(prepared));
        EXPECT_EQ(std::get<PreparedCall>(prepared).run().value, "a");
        EXPECT_EQ(lastBytes, bytes);
        EXPECT_TRUE(std::holds_alternative<std::string>(staged.take(id)));  // taken once only
    }
}

TEST(StagedBytesTest, FillsSlicesInAnyOrderAndHandsOverOnlyWhenFull) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    const auto head = std::span(bytes).first(2);
    const auto tail = std::span(bytes).subspan(2);
    StagedBytes staged;
    const auto id = std::get<std::uint64_t>(staged.open(bytes.size()));
    // With the tail in place, bytes 2 to 4 are taken and 0 and 1 are still free.
    EXPECT_EQ(staged.append(id, 2, copyFrom(tail)), std::nullopt);
    // Refused, leaving what is there: bytes already written, a slice running
    // into the next one, an offset past the end, an unknown staging.
    EXPECT_EQ(staged.append(id, 3, copyFrom(head)),
              "StagedBytes::append: staging 1 already holds byte 3");
    // Five bytes are offered at offset 0, but the room ends where the tail begins, so the filler
    // sees 2 bytes and refuses. Its own text comes back from `append` unchanged.
    EXPECT_EQ(staged.append(id, 0, copyFrom(bytes)), "more bytes than announced");
    EXPECT_EQ(staged.append(id, 6, copyFrom({})),
              "StagedBytes::append: offset 6 is past the end of staging 1 (5 bytes)");
    // Ids count up from 1 in a fresh StagedBytes, so `id + 1` is 2 and has not been opened yet.
    EXPECT_EQ(staged.append(id + 1, 0, copyFrom(head)), "StagedBytes::append: no staging 2");
    // The head still fits after the refusals, so none of them claimed any part of the free range.
    EXPECT_EQ(staged.append(id, 0, copyFrom(head)), std::nullopt);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(staged.take(id)), bytes);
    // A successful take removes the staging, so its id is unknown from then on.
    EXPECT_EQ(std::get<std::string>(staged.take(id)), "no staged bytes with id 1");

    // An incomplete staging is refused and gone.
    const auto partial = std::get<std::uint64_t>(staged.open(2));
    // Writes the second of two bytes. Reaching the end is not enough: the count of bytes written
    // decides whether a staging is complete.
    EXPECT_EQ(staged.append(partial, 1, copyFrom(head.first(1))), std::nullopt);
    EXPECT_EQ(std::get<std::string>(staged.take(partial)), "staged bytes 2 incomplete: 1 of 2");
    EXPECT_TRUE(std::holds_alternative<std::string>(staged.take(partial)));

    EXPECT_TRUE(std::holds_alternative<std::string>(staged.open(StagedBytes::kMaxSize + 1)));
}

TEST(StagedBytesTest, DropsTheOldestUnclaimed) {
    StagedBytes staged;
    std::vector<std::uint64_t> ids;
    // The bound is inclusive, so one more than kMaxPending is opened and the last one pushes out
    // the first.
    for (std::size_t i = 0; i <= StagedBytes::kMaxPending; ++i) {
        // A staging of size 0 is complete from the start, so a failing take below can only mean
        // that it was dropped.
        ids.push_back(std::get<std::uint64_t>(staged.open(0)));
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(staged.take(ids.front())));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(staged.take(ids[i])));
    }
}

// Staged bytes go through the same key and type checks as arguments in the text. A full staging
// that the message names is used up even when the call is then refused, so a failed call leaves no
// bytes behind.
TEST_F(TableFixture, StagedArgumentsAreCheckedLikeTheText) {
    struct Case {
        const char* message;  // $ID: a full staging of one byte; $PART: one still empty
        const char* error;    // after "invalid args `key` for command `name`: ", or nullptr
        bool takesFull;       // the full staging is gone afterwards
    };
    const Case cases[] = {
        {R"({"cmd":"save_binary_dialog","bytes":{"data":$ID},"args":{}})",
         "`defaultName` for command `save_binary_dialog`: missing required key", true},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":"x"},"args":{"defaultName":"a"}})",
         "`data` for command `save_binary_dialog`: expected the id of staged bytes, got a string",
         false},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":-1},"args":{"defaultName":"a"}})",
         "`data` for command `save_binary_dialog`: expected the id of staged bytes, got a number",
         false},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":99},"args":{"defaultName":"a"}})",
         "`data` for command `save_binary_dialog`: no staged bytes with id 99", false},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":$PART},"args":{"defaultName":"a"}})",
         "`data` for command `save_binary_dialog`: staged bytes 2 incomplete: 0 of 1", false},
        {R"({"cmd":"save_binary_dialog","bytes":{"defaultName":$ID},"args":{"data":[1]}})",
         "`defaultName` for command `save_binary_dialog`: expected a string, got staged bytes",
         true},
        {R"({"cmd":"set_webview_zoom","bytes":{"zoom":$ID}})",
         "`zoom` for command `set_webview_zoom`: expected a number, got staged bytes", true},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":$ID},"args":{"defaultName":"a","data":[]}})",
         "`data` for command `save_binary_dialog`: given both in args and in bytes", true},
        // Keys nobody declared are ignored, as in args, and their bytes dropped.
        {R"({"cmd":"get_window_size","bytes":{"data":$ID}})", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh store for each case makes the full staging id 1 and the partial one id 2, which
        // the expected texts rely on.
        StagedBytes staged;
        const auto full = stage(staged, {7});
        const auto partial = std::get<std::uint64_t>(staged.open(1));
        std::string message = c.message;
        // Replaces the first occurrence of each mark, which is enough because no message holds the
        // same mark twice.
        for (auto [mark, id] : {std::pair{"$ID", full}, {"$PART", partial}}) {
            if (const auto at = message.find(mark); at != std::string::npos) {
                message.replace(at, std::string_view(mark).size(), std::to_string(id));
            }
        }
        auto prepared = table.prepare(message, &staged);
        if (c.error == nullptr) {
            EXPECT_TRUE(std::holds_alternative<PreparedCall>(prepared));
        } else {
            const auto* error = std::get_if<std::string>(&prepared);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(*error, std::string("invalid args ") + c.error);
        }
        // Taking the full staging is the probe: an error text means `prepare` already used it up.
        // The prepared call is not run, so `ran` stays 0 even for the accepted message.
        EXPECT_EQ(std::holds_alternative<std::string>(staged.take(full)), c.takesFull);
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(TableFixture, StagedBytesThatCannotBeTakenAreMessageErrors) {
    StagedBytes staged;
    // The first staging of this store, so its id is 1, the number written out in the second case.
    const auto id = stage(staged, {7});
    const std::string named = "{\"data\":" + std::to_string(id) + "}";
    struct Case {
        std::string message;
        // Null stands for a caller that has no staging store at all.
        StagedBytes* staged;
        const char* error;
    };
    // The order matters: the first case names no id and the second has no store, so the staging
    // survives until the unknown command takes it. The check after the loop then finds it gone.
    const Case cases[] = {
        {R"({"cmd":"save_binary_dialog","bytes":[1],"args":{"defaultName":"a"}})", &staged,
         "invalid bridge message: bytes is not an object"},
        {R"({"cmd":"save_binary_dialog","bytes":{"data":1},"args":{"defaultName":"a"}})", nullptr,
         "invalid args `data` for command `save_binary_dialog`: no bytes were staged"},
        // An unknown command still takes what it named.
        {R"({"cmd":"nope","bytes":)" + named + "}", &staged, "command nope not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(std::get<std::string>(table.prepare(c.message, c.staged)), c.error);
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(staged.take(id)));
    EXPECT_EQ(ran, 0);
}

// Missing, null and wrongly typed arguments are alike refused. In the save_binary_dialog cases
// `data` is valid, so the error has to point at `defaultName`.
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
        // The command's name is read back from the message itself, so the cases need not repeat
        // it.
        EXPECT_NE(error.find(nlohmann::json::parse(c.message)["cmd"].get<std::string>()),
                  std::string::npos)
            << error;
    }
    EXPECT_EQ(ran, 0);
}

// Covers text that isn't JSON, valid JSON of the wrong shape and an object cut short. An exception
// out of `prepare` would fail the test, because `call` doesn't catch any.
TEST_F(TableFixture, MalformedMessagesAreAnsweredNotThrown) {
    for (const char* message : {"", "not json", "[1,2]", R"({"args":{}})", R"({"cmd":5})",
                                R"({"cmd":"set_webview_zoom","args":[1]})", R"({"cmd":"x")"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(call(message)["ok"], false);
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(TableFixture, KeepsTheCommandsAffinity) {
    // An empty name and an empty byte list are valid values, not missing arguments. The affinity
    // can be read from the prepared call before it is run, which lets a caller choose the thread
    // first.
    auto prepared =
        table.prepare(R"({"cmd":"save_binary_dialog","args":{"defaultName":"","data":[]}})");
    EXPECT_EQ(std::get<PreparedCall>(prepared).affinity, Affinity::Worker);
    // Repeats a name that SetUp registered, and has no handler either. The table must throw at
    // registration.
    EXPECT_THROW(table.add({"get_window_size", {}, Affinity::UiThread, nullptr}), std::logic_error);
}

// The last check compares raw text, because parsing into nlohmann::json sorts the keys and would
// put `url` before `version` whatever the encoder did.
TEST(EncodeAnswer, ErrorsAndValuesSurviveAsJson) {
    // Texts with quotes, script-like content and invalid UTF-8 reach the page intact or replaced.
    const auto error = nlohmann::json::parse(encodeAnswer(CommandResult::fail("a\"b</script>\n")));
    EXPECT_EQ(error["error"], "a\"b</script>\n");
    // The byte 0xFF can't occur in UTF-8, and nlohmann's default dump throws on it. The encoder
    // has to replace it with U+FFFD, the bytes EF BF BD, so that the page still gets an answer.
    const auto bad = nlohmann::json::parse(encodeAnswer(CommandResult::ok(std::string("x\xff"))));
    EXPECT_EQ(bad["value"], "x\xEF\xBF\xBD");
    EXPECT_EQ(nlohmann::json::parse(encodeAnswer(CommandResult::ok()))["value"], nullptr);
    // Keys keep the order the handler gave them.
    EXPECT_EQ(encodeAnswer(CommandResult::ok({{"version", "0.2.0"}, {"url", "https://x/"}})),
              R"({"ok":true,"value":{"version":"0.2.0","url":"https://x/"}})");
}

}  // namespace
}  // namespace vekko

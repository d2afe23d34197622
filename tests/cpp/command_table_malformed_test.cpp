#include <gtest/gtest.h>

#include <algorithm>

#include "lib/command_table.h"

namespace vekko {
namespace {

// Bridge messages broken in ways the page's serialiser never produces. Each
// must be answered with an error, the handler must not run, and the reader
// must not touch its JSON iterator once that is dead (which crashed it).
TEST(MalformedBridgeMessages, AreRefusedWithoutRunningOrCrashing) {
    CommandTable table;
    int ran = 0;
    table.add({"get_window_size", {}, Affinity::UiThread, [&ran](Args&) {
                   ++ran;
                   return CommandResult::ok();
               }});
    table.add({"save_binary_dialog",
               {{"defaultName", ArgType::String}, {"data", ArgType::ByteArray}},
               Affinity::Worker,
               [&ran](Args&) {
                   ++ran;
                   return CommandResult::ok();
               }});
    struct Case {
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        // Broken inside the object: after the failed lookup the iterator is dead.
        {R"({"cmd":"get_window_size",1:2,"args":null})", "invalid bridge message: malformed JSON"},
        // The second argument's lookup fails where the object breaks; its staged
        // bytes must not stand in for it.
        {R"({"cmd":"save_binary_dialog","bytes":{"data":1},"args":{"defaultName":"a",7}})",
         "invalid bridge message: malformed JSON"},
        // Unbalanced, cut short, or followed by more than white space.
        {R"({"cmd":"get_window_size","junk":[1,2,})", "invalid bridge message: not a JSON object"},
        {R"({"bytes":{"data":2},"cmd":"save_binary_dialog"y_dialog","args":{"data":[1],"def""bytes":{"data"aultName":""}})",
         "invalid bridge message: not a JSON object"},
        {R"({"cmd":"get_window_size","args":{})", "invalid bridge message: not a JSON object"},
        {R"({"cmd":"get_window_size"} x)", "invalid bridge message: not a JSON object"},
        {R"({"cmd":"get_window_size"}{"cmd":"get_window_size"})",
         "invalid bridge message: not a JSON object"},
        {R"({"cmd":"get_window_size"},)", "invalid bridge message: not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StagedBytes staged;
        const auto id = std::get<std::uint64_t>(staged.open(1));
        staged.append(id, 0, [](std::span<std::uint8_t> room) {
            room[0] = 7;
            return std::variant<std::size_t, std::string>(std::size_t{1});
        });
        const auto prepared = table.prepare(c.message, &staged);
        ASSERT_TRUE(std::holds_alternative<std::string>(prepared));
        EXPECT_EQ(std::get<std::string>(prepared), c.error);
    }
    EXPECT_EQ(ran, 0);

    // White space around the object is no fault.
    auto prepared = table.prepare(" \n{\"cmd\":\"get_window_size\"} \r\n\t");
    ASSERT_TRUE(std::holds_alternative<PreparedCall>(prepared));
    std::get<PreparedCall>(prepared).run();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vekko

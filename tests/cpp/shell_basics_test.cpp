#include <gtest/gtest.h>

#include <thread>

#include "lib/command_line.h"
#include "lib/event_channel.h"

namespace vekko {
namespace {

TEST(CommandLine, OptionsAndErrors) {
    using A = CommandLine::Action;
    EXPECT_EQ(parseCommandLine({}).action, A::Run);
    EXPECT_TRUE(parseCommandLine({"--automation"}).automation);
    EXPECT_EQ(parseCommandLine({"--help"}).action, A::Help);
    EXPECT_NE(parseCommandLine({"--help"}).message.find("xvfb-run"), std::string::npos);
    EXPECT_EQ(parseCommandLine({"--version"}).message, "Vekko 0.1.5\n");
    EXPECT_EQ(parseCommandLine({"--automation", "--bogus"}).action, A::Error);
}

TEST(EventChannel, WakesOncePerBatchAndKeepsOrderAcrossThreads) {
    int wakes = 0;
    EventChannel channel([&wakes] { ++wakes; });
    EXPECT_EQ(channel.takeBatch(), "");

    constexpr int kPerThread = 500;
    auto produce = [&channel](int thread) {
        for (int i = 0; i < kPerThread; ++i) channel.emit("midi-cc", {{"t", thread}, {"i", i}});
    };
    std::thread a(produce, 0);
    std::thread b(produce, 1);
    a.join();
    b.join();
    EXPECT_EQ(wakes, 1);

    const auto batch = nlohmann::json::parse(channel.takeBatch());
    ASSERT_EQ(batch.size(), 2u * kPerThread);
    int next[2] = {0, 0};
    for (const auto& record : batch) {
        EXPECT_EQ(record["event"], "midi-cc");
        const int t = record["payload"]["t"];
        EXPECT_EQ(record["payload"]["i"], next[t]++);  // each thread's events in order
    }
    channel.emit("midi-note", nullptr);
    EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace vekko

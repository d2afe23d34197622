/*
 * Tests the command line parser, the help text it produces, and the channel that carries events
 * between threads. The help is checked from both sides: options and variables that exist must be
 * mentioned, and options it offers must be accepted by the parser. One test scans the program's
 * sources for environment reads, so it needs the source tree at the place where it was compiled.
 * The channel test emits from two threads and then inspects the single JSON batch that results.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_line.h"
#include "lib/event_channel.h"

namespace vekko {
namespace {

// One argument list with the expected result. The automation flag is expected only together with
// Run: "--automation --version" answers Version with the flag false.
struct ParseCase {
    std::vector<std::string> args;
    CommandLine::Action action;
    bool automation;
};

TEST(CommandLine, ParsesEachOption) {
    using A = CommandLine::Action;
    const ParseCase cases[] = {
        {{}, A::Run, false},
        {{"--automation"}, A::Run, true},
        {{"--help"}, A::Help, false},
        {{"-h"}, A::Help, false},
        {{"--automation", "--version"}, A::Version, false},
        {{"--automation", "--bogus"}, A::Error, false},
        {{"--Help"}, A::Error, false},
        {{"automation"}, A::Error, false},
    };
    for (const ParseCase& c : cases) {
        const CommandLine cli = parseCommandLine(c.args);
        const std::string args = ::testing::PrintToString(c.args);
        EXPECT_EQ(cli.action, c.action) << args;
        EXPECT_EQ(cli.automation, c.automation) << args;
    }
    EXPECT_EQ(parseCommandLine({"--version"}).message, "Vekko 0.1.5\n");
    EXPECT_NE(parseCommandLine({"--bogus"}).message.find("'--bogus'"), std::string::npos);
}

std::string helpText() { return parseCommandLine({"--help"}).message; }

// `name` as a whole word: PATH inside GST_PLUGIN_PATH does not count.
bool mentions(const std::string& text, const std::string& name) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    const auto inWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    // A rejected hit moves the search on by one character, so a later whole-word occurrence is
    // still found.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        // A dash in front also disqualifies a hit, so the "-h" inside "--help" does not pass for
        // the short option.
        const bool before = at == 0 || (!inWord(text[at - 1]) && text[at - 1] != '-');
        const bool after = end == text.size() || !inWord(text[end]);
        if (before && after) return true;
    }
    return false;
}

TEST(CommandLine, HelpNamesEveryOptionAndVariable) {
    const std::string help = helpText();
    const char* names[] = {
        "--automation",
        "--help",
        "-h",
        "--version",
        "VEKKO_MIDI_API",
        "VEKKO_CONSOLE",
        "VEKKO_DEVTOOLS",
        "VEKKO_AUTOMATION_PERSISTENT",
        "VEKKO_LOW_LATENCY_AUDIO",
        "VEKKO_SHORT_AUDIO_QUEUE",
        "GST_PLUGIN_PATH",
        "GST_PLUGIN_PATH_1_0",
        "GST_PLUGIN_FEATURE_RANK",
        "PIPEWIRE_LATENCY",
        "XDG_DATA_HOME",
        "XDG_CACHE_HOME",
        "TMPDIR",
        "PATH",
        "DISPLAY",
        "WAYLAND_DISPLAY",
        "DBUS_SESSION_BUS_ADDRESS",
        "xvfb-run",
    };
    for (const char* name : names) EXPECT_TRUE(mentions(help, name)) << name;
}

// A variable read anywhere in src/ without a line in the help is a fault.
TEST(CommandLine, HelpNamesEveryVariableTheSourcesRead) {
    // Three steps up from this source file, through tests/cpp and tests, lead to the project root.
    const std::filesystem::path src =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "src";
    ASSERT_TRUE(std::filesystem::is_directory(src)) << src << " (the test reads the sources)";
    // Matches only calls whose argument is a literal upper-case name directly inside the
    // parentheses. A name passed through a variable or a constant escapes this check.
    const std::regex read(R"re(\b(?:g_getenv|getenv|lookup)\("([A-Z][A-Z0-9_]*)"\))re");
    const std::string help = helpText();
    std::set<std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
            seen.insert((*it)[1]);
        }
    }
    // Without a minimum, a pattern that matched nothing would let the loop below pass without
    // checking a single name.
    EXPECT_GE(seen.size(), 6U) << "the pattern no longer finds the sources' reads";
    for (const std::string& name : seen) {
        EXPECT_TRUE(mentions(help, name)) << name << " is read but not in --help";
    }
}

// The other direction: the help offers nothing the parser refuses, and fits a terminal.
TEST(CommandLine, HelpOffersOnlyAcceptedOptionsInEightyColumns) {
    std::istringstream lines(helpText());
    // An option line starts with exactly two spaces and holds one option or a pair such as "-h,
    // --help", each caught in its own group.
    const std::regex optionLine(R"(^  (-[-a-z]+)(?:, (-[-a-z]+))?\s)");
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
        // The size counts bytes, so a non-ASCII character takes up more than one of the 80.
        EXPECT_LE(line.size(), 80U) << line;
        std::smatch match;
        if (!std::regex_search(line, match, optionLine)) continue;
        for (std::size_t i = 1; i < match.size(); ++i) {
            // The second group stays unmatched on lines that offer a single option.
            if (!match[i].matched) continue;
            ++options;
            EXPECT_NE(parseCommandLine({match[i]}).action, CommandLine::Action::Error) << line;
        }
    }
    EXPECT_GE(options, 4) << "the option lines were not found";
}

TEST(EventChannel, WakesOncePerBatchAndKeepsOrderAcrossThreads) {
    int wakes = 0;
    EventChannel channel([&wakes] { ++wakes; });
    // With nothing queued the batch is an empty string, not an empty JSON array, so it must not be
    // handed to the JSON parser.
    EXPECT_EQ(channel.takeBatch(), "");

    constexpr int kPerThread = 500;
    auto produce = [&channel](int thread) {
        for (int i = 0; i < kPerThread; ++i) channel.emit("midi-cc", {{"t", thread}, {"i", i}});
    };
    std::thread a(produce, 0);
    std::thread b(produce, 1);
    a.join();
    b.join();
    // A thousand events with no batch taken in between cause one wake-up. The count is read after
    // both joins, when no producer can still be changing it.
    EXPECT_EQ(wakes, 1);

    const auto batch = nlohmann::json::parse(channel.takeBatch());
    ASSERT_EQ(batch.size(), 2u * kPerThread);
    int next[2] = {0, 0};
    for (const auto& record : batch) {
        EXPECT_EQ(record["event"], "midi-cc");
        const int t = record["payload"]["t"];
        // How the two threads interleave is left open; only the sequence within each thread is
        // fixed, hence one counter per thread.
        EXPECT_EQ(record["payload"]["i"], next[t]++);  // each thread's events in order
    }
    channel.emit("midi-note", nullptr);
    // Taking the batch arms the wake-up again, so the next event signals once more.
    EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace vekko

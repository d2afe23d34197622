/*
 * Exercises the start of child processes and the text handling around it: OS error text, UTF-8
 * decoding, trimming, and the choice of a program's path. A run yields either a Failure, when the
 * program could not start, or a ProcessOutput with both streams and the exit code, so a nonzero
 * exit still counts as output. A launch answers with a Failure only when the start fails and
 * otherwise leaves the program to itself. The process tests use real programs such as /bin/sh and
 * printf, so they need a POSIX system.
 */
#include "lib/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_programs.h"

namespace vekko {
namespace {

using fakes::ScratchDir;

// Unwraps the output of a run that should have started. A Failure is recorded as a test failure
// and replaced by an empty output, so the caller's later checks still run instead of std::get
// throwing on the wrong alternative.
ProcessOutput ran(const ProcessOutcome& outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        ADD_FAILURE() << "did not start: " << failure->message;
        return {};
    }
    return std::get<ProcessOutput>(outcome);
}

TEST(OsText, ErrorTextCarriesDescriptionAndNumber) {
    EXPECT_EQ(osErrorText(2), "No such file or directory (os error 2)");
    EXPECT_EQ(osErrorText(13), "Permission denied (os error 13)");
}

TEST(OsText, Utf8IsCheckedAndDecodedWithReplacement) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The UTF-8 form of U+FFFD. Malformed input gets one mark per rejected piece: C0 AF gives two
    // because C0 can't begin a character, while E3 83 gives one because it is a proper beginning
    // that merely stops early.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"プロジェクト é", true, "プロジェクト é"},
        {"\xF0\x9F\xA5\x81", true, "\xF0\x9F\xA5\x81"},  // a drum, four bytes
        {"a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"\xC0\xAF", false, fffd + fffd},             // overlong slash
        {"\xED\xA0\x80", false, fffd + fffd + fffd},  // a surrogate
        {"\xE3\x83", false, fffd},                    // cut short: one mark for the subpart
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.lossy);
    }
}

TEST(OsText, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trimWhiteSpace(" \t/tmp/a b.wav\r\n"), "/tmp/a b.wav");
    EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic space
    EXPECT_EQ(trimWhiteSpace("\xC2\xA0 "), "");
    EXPECT_EQ(trimWhiteSpace("ボ"), "ボ");  // its last byte is no space
}

TEST(SystemProcessRunner, FeedsInputAndCapturesBothOutputsAndStatus) {
    SystemProcessRunner runner;
    const auto output = ran(runner.run({"/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, "hello"}));
    EXPECT_EQ(output.out, "hello");
    EXPECT_EQ(output.err, "oops\n");
    EXPECT_EQ(output.exitCode, 3);
    EXPECT_FALSE(output.succeeded());
}

TEST(SystemProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
    SystemProcessRunner runner;
    // Each value holds something a shell would split, expand or run, so any shell on the way would
    // change the output.
    const std::vector<std::string> args{"a b", "\"q\" \\", "$HOME", "; rm -rf x", "*", ""};
    // printf reuses its format while arguments remain, so "%s|" closes every argument with a bar
    // and shows where each one ended.
    std::vector<std::string> printfArgs{"%s|"};
    printfArgs.insert(printfArgs.end(), args.begin(), args.end());
    const auto output = ran(runner.run({"printf", printfArgs, {}}));
    EXPECT_EQ(output.out, "a b|\"q\" \\|$HOME|; rm -rf x|*||");
    EXPECT_TRUE(output.succeeded());
}

TEST(SystemProcessRunner, LargeOutputsAndUnreadInputDoNotStall) {
    SystemProcessRunner runner;
    // Both pipes overflow their buffers, and the program never reads its 4 MB input.
    const auto output =
        ran(runner.run({"/bin/sh",
                        {"-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; exit 0"},
                        std::string(4 << 20, 'x')}));
    EXPECT_EQ(output.out.size(), 1000000u);
    EXPECT_EQ(output.err.size(), 700000u);
    EXPECT_TRUE(output.succeeded());
}

TEST(SystemProcessRunner, StartFailuresAnswerTheOsErrorText) {
    ScratchDir dir;
    fakes::writeFile(dir / "not-executable", "#!/bin/sh\n");
    // With PATH narrowed to the scratch directory, the lookup of a bare name can't depend on what
    // the machine has installed.
    fakes::EnvGuard path("PATH", dir.path().string());
    SystemProcessRunner runner;
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/program", "No such file or directory (os error 2)"},
        {"no-such-program-on-path", "No such file or directory (os error 2)"},
        {dir / "not-executable", "Permission denied (os error 13)"},
    };
    for (const auto& [program, text] : cases) {
        SCOPED_TRACE(program);
        const auto outcome = runner.run({program, {}, {}});
        ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
        EXPECT_EQ(std::get<Failure>(outcome).message, text);
        // Both ways of starting must report the same text. The ASSERT comes first because the next
        // line dereferences the optional.
        ASSERT_TRUE(runner.launch({program, {}, {}}).has_value());
        EXPECT_EQ(runner.launch({program, {}, {}})->message, text);
    }
}

TEST(SystemProcessRunner, LaunchDoesNotWaitForTheProgram) {
    ScratchDir dir;
    SystemProcessRunner runner;
    // The program ends only after we answer it, so a launch that waited would never return.
    const std::string script = "while [ ! -e go ]; do sleep 0.02; done; echo done > seen";
    ASSERT_FALSE(
        runner.launch({"/bin/sh", {"-c", "cd '" + dir.path().string() + "' && " + script}, {}}));
    fakes::writeFile(dir / "go", "");
    // Polls for at most 250 × 20 ms, about 5 seconds, so a program that never finishes fails the
    // test rather than hanging it.
    for (int i = 0; i < 250 && !std::filesystem::exists(dir / "seen"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fakes::readFile(dir / "seen"), "done\n");
}

TEST(PickProgram, TakesTheFirstPathThatExistsElseTheBareName) {
    const auto only = [](std::string present) {
        return [present](const std::string& path) { return path == present; };
    };
    const std::vector<std::string> paths{"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
    EXPECT_EQ(pickProgram(paths, "ffmpeg", only("/usr/local/bin/ffmpeg")), "/usr/local/bin/ffmpeg");
    // When both paths exist, the order of the list decides.
    EXPECT_EQ(pickProgram(paths, "ffmpeg", [](const std::string&) { return true; }),
              "/opt/homebrew/bin/ffmpeg");
    EXPECT_EQ(pickProgram(paths, "ffmpeg", only("")), "ffmpeg");
    EXPECT_TRUE(pathExists("/bin/sh"));
    EXPECT_FALSE(pathExists("/nonexistent/ffmpeg"));
}

}  // namespace
}  // namespace vekko

/*
 * Checks how text is quoted for AppleScript and how the osascript and zenity dialogs turn a child
 * program's output and exit into a DialogResult. Each fixture test runs the dialog through the
 * real process runner with a scratch folder as the whole PATH. A shell script written there under
 * the dialog's name plays its part and records its arguments for comparison. The script has to be
 * written before the dialog is called, because an empty folder is itself the case of a program
 * that can't start.
 */
#include "lib/dialogs.h"

#include <gtest/gtest.h>

#include "fake_programs.h"

namespace vekko {
namespace {

using fakes::FakeBehaviour;
using fakes::ScratchDir;
using Kind = DialogResult::Kind;

TEST(AppleScriptText, EscapesBackslashAndDoubleQuoteOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"vekko-120bpm-2bars.vekko", "vekko-120bpm-2bars.vekko"},
        {R"(say "hi".vekko)", R"(say \"hi\".vekko)"},
        {R"(a\b\\c)", R"(a\\b\\\\c)"},
        {R"(\")", R"(\\\")"},
        {"ドラム 'x' & $y\n", "ドラム 'x' & $y\n"},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(escapeAppleScriptText(raw), escaped);
}

TEST(AppleScriptText, ScriptsArePutTogetherInOrder) {
    EXPECT_EQ(appleScriptOpenScript("プロジェクトを開く"),
              R"(POSIX path of (choose file with prompt "プロジェクトを開く"))");
    EXPECT_EQ(
        appleScriptSaveScript("WAV ファイルを書き出し", R"(my "loop"\1.wav)"),
        R"(POSIX path of (choose file name with prompt "WAV ファイルを書き出し" default name "my \"loop\"\\1.wav"))");
}

// Both dialog forms run the real runner against fake programs first on PATH.
struct DialogFixture : ::testing::Test {
    ScratchDir dir;
    // Depends on dir being declared first: the folder exists before PATH names it, and PATH is
    // restored before the folder is removed. An installed zenity can't be found by accident.
    fakes::EnvGuard path{"PATH", dir.path().string()};
    SystemProcessRunner runner;
};

TEST_F(DialogFixture, OsascriptGetsTheScriptAsItsOnlyExpression) {
    fakes::writeFakeProgram(dir, "osascript", {"/Users/me/beat.vekko\n", "", 0, ""});
    AppleScriptDialogs dialogs(runner);
    const DialogResult result = dialogs.chooseFileToSave("プロジェクトを保存", R"(a"b\c)");
    EXPECT_EQ(result.kind, Kind::Chosen);
    EXPECT_EQ(result.text, "/Users/me/beat.vekko");
    const std::vector<std::string> expected{
        "-e",
        R"(POSIX path of (choose file name with prompt "プロジェクトを保存" default name "a\"b\\c"))"};
    EXPECT_EQ(fakes::recordedArgs(dir, "osascript"), expected);
}

TEST_F(DialogFixture, ProgramOutcomesMapToPathCancelOrError) {
    struct Case {
        FakeBehaviour fake;
        Kind kind;
        std::string text;
    };
    // Blanks are trimmed at both ends but kept inside the path. FF can't occur in UTF-8, so it
    // comes back as U+FFFD, the bytes EF BF BD. In the last case the script kills itself before
    // printing or reaching its exit line.
    const Case cases[] = {
        {{"  /tmp/a b/take 1.wav \n", "", 0, ""}, Kind::Chosen, "/tmp/a b/take 1.wav"},
        {{"/tmp/\xFFx\n", "", 0, ""}, Kind::Chosen, "/tmp/\xEF\xBF\xBDx"},
        {{"", "User canceled. (-128)", 1, ""}, Kind::Cancelled, ""},
        {{"/tmp/x\n", "", 1, ""}, Kind::Cancelled, ""},  // printed, yet failed
        {{" \n\t", "", 0, ""}, Kind::Cancelled, ""},
        {{"", "", 0, "kill -9 $$"}, Kind::Cancelled, ""},
    };
    for (const auto& [program, form] :
         {std::pair<const char*, int>{"osascript", 0}, std::pair<const char*, int>{"zenity", 1}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.fake.out);
            fakes::writeFakeProgram(dir, program, c.fake);
            auto dialogs = makeDialogs(form == 0 ? HostSystem::MacOS : HostSystem::Linux, runner);
            const DialogResult result = dialogs->chooseFileToOpen("プロジェクトを開く");
            EXPECT_EQ(result.kind, c.kind);
            EXPECT_EQ(result.text, c.text);
        }
    }
}

TEST_F(DialogFixture, AMissingDialogProgramIsAnErrorNotACancel) {
    // No fake is written here, so the lookup on PATH fails for both programs.
    for (HostSystem host : {HostSystem::MacOS, HostSystem::Linux}) {
        const DialogResult result = makeDialogs(host, runner)->chooseFileToSave("p", "n");
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.text, "No such file or directory (os error 2)");
    }
}

TEST_F(DialogFixture, ZenityGetsPromptAsTitleAndTheNameUnchanged) {
    fakes::writeFakeProgram(dir, "zenity", {"/tmp/x\n", "", 0, ""});
    ZenityDialogs dialogs(runner);
    dialogs.chooseFileToOpen("プロジェクトを開く");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity"),
              (std::vector<std::string>{"--file-selection", "--title=プロジェクトを開く"}));

    // The leading -x stays harmless because the name is joined to --filename= in one argument, and
    // no script parses it, so nothing is escaped.
    dialogs.chooseFileToSave("プロジェクトを保存", R"(-x "quoted" \back\ 'single'.vekko)");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity"),
              (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                        "--title=プロジェクトを保存",
                                        R"(--filename=-x "quoted" \back\ 'single'.vekko)"}));

    // An empty name drops the --filename argument altogether. The fake empties its record at each
    // start, so this list holds the latest call alone.
    dialogs.chooseFileToSave("プロジェクトを保存", "");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity"),
              (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                        "--title=プロジェクトを保存"}));
}

}  // namespace
}  // namespace vekko

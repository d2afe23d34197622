/*
 * Drives the file dialog and launcher commands through a real command table and process runner,
 * while small fake programs in a scratch directory play zenity and xdg-open. A test first writes
 * the fake whose output and exit status decide what the user did, then makes a JSON call, then
 * checks the answer, the bytes on disk or the arguments the fake recorded. A fake stays in place
 * until it is written again, so a test that needs another dialog answer must replace it before the
 * next call.
 */
#include "lib/file_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_programs.h"

namespace vekko {
namespace {

using fakes::error;
using fakes::FakeBehaviour;
using fakes::okValue;
using fakes::readFile;
using fakes::ScratchDir;
using fakes::writeFile;
using Json = nlohmann::json;

// The Linux form end to end: real runner, fake zenity and xdg-open first on PATH.
struct FileCommandsFixture : ::testing::Test {
    // Declared first because `path` reads it while being built; destruction runs in reverse, so
    // the guard goes before the directory does.
    ScratchDir dir;
    fakes::EnvGuard path{"PATH", dir.path().string()};
    SystemProcessRunner runner;
    // Built from `runner`, which therefore has to stay declared above it.
    ZenityDialogs dialogs{runner};
    CommandTable table;

    void SetUp() override {
        addFileDialogCommands(table, dialogs);
        addLauncherCommands(table, runner, "xdg-open");
    }
    // Exit status 0 with the path on standard output means a file was picked. The added newline
    // must not survive into the command's answer, which the save test compares with the bare path.
    void dialogAnswers(const std::string& path) {
        fakes::writeFakeProgram(dir, "zenity", {path + "\n", "", 0, ""});
    }
    // No output and exit status 1 stand for a cancel, which the commands answer with null rather
    // than an error.
    void dialogCancels() { fakes::writeFakeProgram(dir, "zenity", {"", "", 1, ""}); }
    // Leaving out `args` sends a JSON null, as for the open command, which takes no arguments.
    Json call(const std::string& command, Json args = nullptr) {
        return fakes::callCommand(table, {{"cmd", command}, {"args", std::move(args)}});
    }
    Json saveText(const std::string& name, const std::string& content) {
        return call("save_text_dialog", {{"defaultName", name}, {"content", content}});
    }
};

TEST_F(FileCommandsFixture, CancelledDialogsAnswerNullAndWriteNothing) {
    // Bears the same name as the default offered below; its content has to outlast both cancelled
    // saves.
    const std::string existing = dir / "song.vekko";
    writeFile(existing, "old project");
    dialogCancels();
    EXPECT_EQ(call("open_text_dialog"), okValue(nullptr));
    EXPECT_EQ(saveText("song.vekko", "new project"), okValue(nullptr));
    EXPECT_EQ(call("save_binary_dialog", {{"defaultName", "song.vekko"}, {"data", {1, 2}}}),
              okValue(nullptr));
    EXPECT_EQ(readFile(existing), "old project");
}

TEST_F(FileCommandsFixture, OpenAnswersTheTextOrTheReadingError) {
    // The non-ASCII project name shows that multi-byte UTF-8 comes back unchanged.
    const std::string project = R"({"version":1,"projectName":"ビート"})";
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nothing: the file does not exist
        Json answer;
    };
    // In the latin1 entry, 0xE9 would open a three-byte UTF-8 sequence, but the text ends there,
    // so the whole file is refused instead of being cut or repaired.
    const Case cases[] = {
        {"project.vekko", project, okValue(project)},
        {"empty.vekko", "", okValue("")},  // an empty file is text, not a cancel
        {"latin1.vekko", "caf\xE9", error("stream did not contain valid UTF-8")},
        {"gone.vekko", std::nullopt, error("No such file or directory (os error 2)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes) writeFile(dir / c.name, *c.bytes);
        dialogAnswers(dir / c.name);
        EXPECT_EQ(call("open_text_dialog"), c.answer);
    }
    // Picking a directory gives the system's own error text, not an empty document.
    dialogAnswers(dir.path().string());
    EXPECT_EQ(call("open_text_dialog"), error("Is a directory (os error 21)"));
}

TEST_F(FileCommandsFixture, SaveReplacesTheWholeFileAtThePathAsTyped) {
    const std::string typed = dir / "no extension";
    // Far longer than the new text, so a write that did not truncate would leave a tail of x
    // behind.
    writeFile(typed, std::string(1000, 'x'));
    dialogAnswers(typed);
    EXPECT_EQ(saveText("beat.vekko", "{\n  \"bpm\": 120\n}"), okValue(typed));
    EXPECT_EQ(readFile(typed), "{\n  \"bpm\": 120\n}");
    // The extension in the default name is not carried over to a path typed without one.
    EXPECT_FALSE(std::filesystem::exists(typed + ".vekko"));

    const std::string wav = dir / "take.wav";
    dialogAnswers(wav);
    EXPECT_EQ(call("save_binary_dialog", {{"defaultName", "take.wav"}, {"data", {0, 82, 255, 0}}}),
              okValue(wav));
    // The explicit length 4 is needed because the first byte is zero, where a plain C string would
    // end. Byte 82 is the letter R.
    EXPECT_EQ(readFile(wav), std::string("\0R\xFF\0", 4));
}

TEST_F(FileCommandsFixture, SavePromptsAndDefaultNameReachTheDialog) {
    // Spaces, quotes and a backslash must arrive inside one argument, with no shell splitting or
    // unescaping them.
    const std::string name = R"(my "best" \ loop.vekko)";
    dialogCancels();
    // A cancel is enough here, since the fake records its arguments whatever it answers.
    saveText(name, "x");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity")->at(3), "--title=プロジェクトを保存");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity")->at(4), "--filename=" + name);
    call("save_binary_dialog", {{"defaultName", "a.wav"}, {"data", Json::array()}});
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity")->at(3), "--title=WAV ファイルを書き出し");
    // The title stands at index 1 for opening and at index 3 for saving, so these checks also pin
    // the argument order.
    call("open_text_dialog");
    EXPECT_EQ(fakes::recordedArgs(dir, "zenity")->at(1), "--title=プロジェクトを開く");
}

TEST_F(FileCommandsFixture, WriteFailuresAnswerTheOsErrorText) {
    // The parent folder does not exist and is not created on the way.
    dialogAnswers(dir / "missing-folder/beat.vekko");
    EXPECT_EQ(saveText("beat.vekko", "x"), error("No such file or directory (os error 2)"));
    dialogAnswers(dir.path().string());
    EXPECT_EQ(saveText("beat.vekko", "x"), error("Is a directory (os error 21)"));
}

// No fake is written, so starting zenity itself fails; the text equals that of a missing file, but
// no path was ever chosen.
TEST_F(FileCommandsFixture, NoDialogProgramIsAnError) {
    EXPECT_EQ(call("open_text_dialog"), error("No such file or directory (os error 2)"));
    EXPECT_EQ(saveText("a", "b"), error("No such file or directory (os error 2)"));
}

TEST_F(FileCommandsFixture, OnlyLowerCaseWebSchemesReachTheOpener) {
    const std::string refused = "許可されていないURLスキームです";
    const std::pair<std::string, bool> cases[] = {
        {"https://vekko.app/vekko/", true},
        {"http://example.com/a?b=c&d", true},
        {"HTTPS://vekko.app/", false},
        {"Http://vekko.app/", false},
        {"ftp://vekko.app/file", false},
        {"/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"mailto:someone@example.com", false},
        {" https://vekko.app/", false},
        {"https:/vekko.app", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        // Clears what the previous URL left, so an old recording or marker cannot pass for this
        // one's.
        std::filesystem::remove(dir / "xdg-open.args");
        std::filesystem::remove(dir / "xdg-open.done");
        // The extra shell line creates an empty marker file that the loop below waits for.
        fakes::writeFakeProgram(dir, "xdg-open", {"", "", 0, ": > \"$d/xdg-open.done\""});
        const Json answer = call("open_external_url", {{"url", url}});
        if (!accepted) {
            EXPECT_EQ(answer, error(refused));
            EXPECT_FALSE(fakes::recordedArgs(dir, "xdg-open"));
            continue;
        }
        EXPECT_EQ(answer, okValue(nullptr));
        // Not waited for: the fake may record a moment after the answer.
        for (int i = 0; i < 250 && !std::filesystem::exists(dir / "xdg-open.done"); ++i) {
            // 250 rounds of 20 ms give the opener about 5 seconds before the check runs
            // regardless.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The URL is a single argument, so the ? and & in the second entry reach the opener as
        // they are.
        EXPECT_EQ(fakes::recordedArgs(dir, "xdg-open"), std::vector<std::string>{url});
    }
}

TEST_F(FileCommandsFixture, AMissingOpenerIsReportedWithItsPrefix) {
    EXPECT_EQ(call("open_external_url", {{"url", "https://vekko.app/"}}),
              error("ブラウザ起動失敗: No such file or directory (os error 2)"));
}

TEST(UrlOpener, FollowsTheHostSystem) {
    EXPECT_STREQ(urlOpenerFor(HostSystem::Linux), "xdg-open");
    EXPECT_STREQ(urlOpenerFor(HostSystem::MacOS), "open");
}

}  // namespace
}  // namespace vekko

/*
 * Runs the export commands from a JSON message to the finished file: a save dialog answers a path,
 * the WAV bytes go into a temporary file, and an encoder turns that into the chosen file. In most
 * tests zenity and ffmpeg are shell scripts in one scratch folder, while TMPDIR points to a second
 * one, so a leftover temporary file shows up as a folder that isn't empty. The choice of encoder
 * is checked as plain data without starting anything. The last test uses the real ffmpeg and is
 * skipped when the tools can't be started.
 */
#include "lib/export_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_programs.h"

namespace vekko {
namespace {

using fakes::error;
using fakes::FakeBehaviour;
using fakes::okValue;
using fakes::readFile;
using fakes::ScratchDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A 16-bit stereo 44100 Hz WAV of a 440 Hz tone.
std::vector<std::uint8_t> toneWav(int frames) {
    std::vector<std::uint8_t> wav;
    // Writes the lowest byte first, as RIFF requires: 44100 is hex AC44, so four bytes of it come
    // out as 44 AC 00 00.
    const auto put = [&wav](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Copies exactly four characters and leaves out the closing NUL, which is why "fmt " carries a
    // blank.
    const auto tag = [&wav](const char* text) { wav.insert(wav.end(), text, text + 4); };
    // Two channels of two bytes make four bytes per frame, so 4410 frames give 17640 bytes.
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames) * 4;
    tag("RIFF");
    // Counts what follows this field: 4 bytes of WAVE, 24 of format chunk and 8 of data header,
    // then the samples. For 4410 frames that is 17676.
    put(36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);         // format chunk size
    put(1, 2);          // PCM
    put(2, 2);          // channels
    put(44100, 4);      // frames per second
    put(44100 * 4, 4);  // bytes per second
    put(4, 2);          // bytes per frame
    put(16, 2);         // bits per sample
    tag("data");
    put(dataBytes, 4);
    for (int i = 0; i < frames; ++i) {
        // The peak of 8000 is well inside the 16-bit range, so the cast can't overflow.
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 44100));
        put(static_cast<std::uint16_t>(sample), 2);  // left
        put(static_cast<std::uint16_t>(sample), 2);  // right
    }
    return wav;
}

// When no fixed install path is found, the encoder is started by its bare name and looked up on
// PATH, where the fakes are.
const PathProbe kNothingInstalled = [](const std::string&) { return false; };

// The shell scripts of the fake encoders find their input after "-i".
const std::string kFindInput =
    "prev=; for a in \"$@\"; do [ \"$prev\" = -i ] && in=$a; prev=$a; done; for last; do :; done";

// Member order matters. Both folders are made before TMPDIR changes, so neither lands inside temp,
// and the runner exists before the dialogs that use it. Destruction runs backwards, restoring the
// variables before the folders go.
struct ExportFixture : ::testing::Test {
    ScratchDir dir;   // the fakes and the chosen files
    ScratchDir temp;  // the user's temporary folder
    fakes::EnvGuard path{"PATH", dir.path().string()};
    fakes::EnvGuard tmpdir{"TMPDIR", temp.path().string()};
    SystemProcessRunner runner;
    ZenityDialogs dialogs{runner};
    std::vector<std::uint8_t> wav = toneWav(4410);

    // The dialogs are zenity whatever the host, so one fake dialog serves the macOS cases too;
    // host and exists only steer the export commands.
    CommandTable tableFor(HostSystem host, PathProbe exists = kNothingInstalled) {
        CommandTable table;
        addExportCommands(table, {runner, dialogs, std::move(exists), host});
        return table;
    }
    // The bytes travel as a JSON array of numbers, and the answer is the envelope that callCommand
    // parses.
    Json exportAs(const CommandTable& table, const std::string& command, const std::string& name,
                  const std::vector<std::uint8_t>& bytes) {
        return fakes::callCommand(
            table, {{"cmd", command}, {"args", {{"defaultName", name}, {"wavData", bytes}}}});
    }
    // Call this before the export. A later call replaces the earlier answer, and the newline is
    // expected to be trimmed from the path.
    void dialogAnswers(const std::string& chosen) {
        fakes::writeFakeProgram(dir, "zenity", {chosen + "\n", "", 0, ""});
    }
    bool tempFolderEmpty() const { return fs::is_empty(temp.path()); }
};

TEST(EncoderChoice, ProgramsAndArgumentsPerSystem) {
    // The lambda copies present because the parameter is gone by the time the probe is called.
    // With "" it refuses every real path, which brings out the bare program name.
    const auto only = [](std::string present) {
        return PathProbe([present](const std::string& p) { return p == present; });
    };
    const ProcessRequest mac =
        aacEncoder(HostSystem::MacOS, only("/usr/bin/afconvert"), "in", "out");
    EXPECT_EQ(mac.program, "/usr/bin/afconvert");
    EXPECT_EQ(mac.args,
              (std::vector<std::string>{"-f", "m4af", "-d", "aac", "-b", "256000", "in", "out"}));
    EXPECT_EQ(aacEncoder(HostSystem::MacOS, only(""), "in", "out").program, "afconvert");

    const ProcessRequest linux = aacEncoder(HostSystem::Linux, only(""), "in", "out");
    EXPECT_EQ(linux.program, "ffmpeg");
    // The -f ipod pair names the container outright, so ffmpeg needn't derive it from the
    // extension of the output path.
    EXPECT_EQ(linux.args,
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-i", "in",
                                        "-codec:a", "aac", "-b:a", "256k", "-f", "ipod", "out"}));

    const ProcessRequest mp3 = mp3Encoder(only("/usr/local/bin/ffmpeg"), "in", "out");
    EXPECT_EQ(mp3.program, "/usr/local/bin/ffmpeg");
    EXPECT_EQ(mp3.args, (std::vector<std::string>{"-y", "-i", "in", "-codec:a", "libmp3lame",
                                                  "-b:a", "320k", "out"}));
    EXPECT_EQ(mp3Encoder(only("/opt/homebrew/bin/ffmpeg"), "i", "o").program,
              "/opt/homebrew/bin/ffmpeg");
    EXPECT_EQ(mp3Encoder(only(""), "i", "o").program, "ffmpeg");
}

TEST_F(ExportFixture, ACancelledDialogRunsNothingAndLeavesNoTemporaryFile) {
    fakes::writeFakeProgram(dir, "zenity", {"", "", 1, ""});
    // This fake must exist: the missing record below then proves that the encoder wasn't started,
    // not merely that it couldn't be found.
    fakes::writeFakeProgram(dir, "ffmpeg", {});
    const CommandTable table = tableFor(HostSystem::Linux);
    for (const auto& [command, title] :
         {std::pair<std::string, std::string>{"export_aac_dialog", "AAC (M4A) ファイルを書き出し"},
          {"export_mp3_dialog", "MP3 ファイルを書き出し"}}) {
        // A cancel counts as success with a null value, so the page can tell it from an error.
        EXPECT_EQ(exportAs(table, command, R"(a "b" \c.m4a)", wav), okValue(nullptr));
        EXPECT_EQ(fakes::recordedArgs(dir, "zenity"),
                  (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                            "--title=" + title, R"(--filename=a "b" \c.m4a)"}));
    }
    EXPECT_FALSE(fakes::recordedArgs(dir, "ffmpeg"));
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(ExportFixture, AMissingEncoderIsAStartFailureAndTheTemporaryFileGoes) {
    dialogAnswers(dir / "out.m4a");
    struct Case {
        HostSystem host;
        const char* command;
        const char* prefix;
    };
    // The host changes the program for AAC only; MP3 goes to ffmpeg on both systems. No encoder
    // fake is written, so each start fails.
    const Case cases[] = {
        {HostSystem::Linux, "export_mp3_dialog", "ffmpeg 起動失敗: "},
        {HostSystem::MacOS, "export_mp3_dialog", "ffmpeg 起動失敗: "},
        {HostSystem::MacOS, "export_aac_dialog", "afconvert 起動失敗: "},
        {HostSystem::Linux, "export_aac_dialog", "ffmpeg 起動失敗: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(exportAs(tableFor(c.host), c.command, "out", wav),
                  error(std::string(c.prefix) + "No such file or directory (os error 2)"));
        EXPECT_TRUE(tempFolderEmpty());
    }
}

TEST_F(ExportFixture, AFailingEncoderAnswersItsTrimmedErrorAndTheTemporaryFileGoes) {
    const std::string chosen = dir / "take \"1\".mp3";
    dialogAnswers(chosen);
    // The copy, mode and path have to be taken while the fake encoder runs, since the temporary
    // file is gone once the command answers. The tools need absolute paths because PATH holds only
    // the scratch folder.
    const std::string spy = kFindInput +
                            "; /bin/cp \"$in\" \"$d/seen.wav\"; /usr/bin/stat -c %a \"$in\" > "
                            "\"$d/seen.mode\"; printf %s \"$in\" > \"$d/seen.path\"";
    for (const auto& [command, prefix] :
         {std::pair<std::string, std::string>{"export_mp3_dialog", "MP3 変換エラー: "},
          {"export_aac_dialog", "AAC 変換エラー: "}}) {
        SCOPED_TRACE(command);
        // The expected error keeps the newline between the two lines of stderr, loses the blanks
        // around them, and contains nothing of the "progress" line from stdout.
        fakes::writeFakeProgram(
            dir, "ffmpeg", {"progress\n", "\n  Invalid data found\nwhen processing\t\n", 1, spy});
        EXPECT_EQ(exportAs(tableFor(HostSystem::Linux), command, "take.mp3", wav),
                  error(prefix + "Invalid data found\nwhen processing"));
        // While the encoder ran, the bytes sat in a private file of our own name.
        EXPECT_EQ(readFile(dir / "seen.wav"), std::string(wav.begin(), wav.end()));
        EXPECT_EQ(readFile(dir / "seen.mode"), "600\n");
        const fs::path used = readFile(dir / "seen.path");
        EXPECT_EQ(used.parent_path(), temp.path());
        EXPECT_TRUE(used.filename().string().starts_with("vekko-export-"));
        EXPECT_EQ(used.extension(), ".wav");
        // The quotes in the chosen name arrive unchanged, as the path is one argument and no shell
        // parses it.
        EXPECT_EQ(fakes::recordedArgs(dir, "ffmpeg")->back(), chosen);
        EXPECT_TRUE(tempFolderEmpty());
    }
}

TEST_F(ExportFixture, AnUnwritableTemporaryFolderIsAnOsErrorAndNoEncoderRuns) {
    dialogAnswers(dir / "out.mp3");
    fakes::writeFakeProgram(dir, "ffmpeg", {});
    // Nests inside the fixture's own TMPDIR guard and is undone first, at the end of this test
    // body.
    fakes::EnvGuard gone("TMPDIR", dir / "no-such-folder");
    // The message has no encoder prefix, because the failure comes before an encoder is started.
    EXPECT_EQ(exportAs(tableFor(HostSystem::Linux), "export_mp3_dialog", "out.mp3", wav),
              error("No such file or directory (os error 2)"));
    EXPECT_FALSE(fakes::recordedArgs(dir, "ffmpeg"));
}

TEST_F(ExportFixture, ExportsRunningAtOnceNeverShareATemporaryFile) {
    // Each dialog answers its own path; each encoder waits until both have
    // started, then copies its input to its output.
    fakes::writeFakeProgram(dir, "zenity", {"", "", 0, "echo \"$d/out-$$.mp3\""});
    // Each encoder adds a line to inputs and waits for two lines. The limit of 250 rounds of 0.02
    // seconds, about five seconds of sleeping, keeps a lone encoder from hanging the test.
    const std::string barrier =
        kFindInput +
        "; echo \"$in\" >> \"$d/inputs\"; i=0; while [ \"$(/usr/bin/wc -l < \"$d/inputs\")\" -lt 2 "
        "] "
        "&& [ $i -lt 250 ]; do /bin/sleep 0.02; i=$((i+1)); done; /bin/cp \"$in\" \"$last\"";
    fakes::writeFakeProgram(dir, "ffmpeg", {"", "", 0, barrier});
    const CommandTable table = tableFor(HostSystem::Linux);
    // Different lengths, 4044 and 12044 bytes with headers, make a mix-up visible: with a shared
    // temporary file, at least one output would hold the wrong bytes.
    const std::vector<std::uint8_t> wavs[2] = {toneWav(1000), toneWav(3000)};
    Json answers[2];
    // Each thread writes its own slot of answers, and the slots are read after the join, so no
    // lock is needed.
    std::thread first([&] { answers[0] = exportAs(table, "export_mp3_dialog", "a.mp3", wavs[0]); });
    answers[1] = exportAs(table, "export_mp3_dialog", "b.mp3", wavs[1]);
    first.join();
    for (int k = 0; k < 2; ++k) {
        // Has to stop the test on failure, as an error envelope has no "value" to read.
        ASSERT_EQ(answers[k]["ok"], true) << answers[k];
        EXPECT_EQ(readFile(answers[k]["value"]), std::string(wavs[k].begin(), wavs[k].end()));
    }
    EXPECT_TRUE(tempFolderEmpty());
}

// The real encoders, read back by ffprobe.
struct RealEncoderFixture : ExportFixture {
    // Set after the base fixture's PATH guard and undone before it. The scratch folder stays in
    // front, so the fake zenity still wins while the real ffmpeg can be found.
    fakes::EnvGuard fullPath{"PATH", dir.path().string() + ":/usr/local/bin:/usr/bin:/bin"};

    void SetUp() override {
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            // Only a Failure outcome skips the test; the exit status and the version text are not
            // looked at.
            if (std::holds_alternative<Failure>(runner.run({tool, {"-version"}, {}}))) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
    }
    Json probe(const std::string& file) {
        const auto outcome = runner.run(
            {"ffprobe",
             {"-v", "error", "-show_entries",
              "stream=codec_name,bit_rate,sample_rate,channels:format=format_name:format_tags="
              "major_brand",
              "-of", "json", file},
             {}});
        // std::get throws if ffprobe gave no ProcessOutput, which fails the test at this point.
        return Json::parse(std::get<ProcessOutput>(outcome).out);
    }
};

TEST_F(RealEncoderFixture, Mp3At320kAndAacInAnMpeg4AudioFile) {
    const CommandTable table = tableFor(HostSystem::Linux, pathExists);
    const std::vector<std::uint8_t> second = toneWav(44100);

    dialogAnswers(dir / "loop.mp3");
    ASSERT_EQ(exportAs(table, "export_mp3_dialog", "loop.mp3", second), okValue(dir / "loop.mp3"));
    const Json mp3 = probe(dir / "loop.mp3");
    EXPECT_EQ(mp3["format"]["format_name"], "mp3");
    EXPECT_EQ(mp3["streams"][0]["codec_name"], "mp3");
    // ffprobe writes the bit rate and sample rate as JSON strings but the channel count as a
    // number, hence the mixed types compared here.
    EXPECT_EQ(mp3["streams"][0]["bit_rate"], "320000");
    EXPECT_EQ(mp3["streams"][0]["sample_rate"], "44100");
    EXPECT_EQ(mp3["streams"][0]["channels"], 2);

    // Typed without an extension: still an M4A file, at the path as typed.
    dialogAnswers(dir / "loop");
    ASSERT_EQ(exportAs(table, "export_aac_dialog", "loop.m4a", second), okValue(dir / "loop"));
    const Json aac = probe(dir / "loop");
    // ffprobe reports a comma-separated list of names for this container family, so the test
    // searches for m4a instead of comparing the whole text.
    EXPECT_NE(aac["format"]["format_name"].get<std::string>().find("m4a"), std::string::npos);
    // A major brand is always four characters, so the trailing blank belongs to it.
    EXPECT_EQ(aac["format"]["tags"]["major_brand"], "M4A ");
    EXPECT_EQ(aac["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(aac["streams"][0]["channels"], 2);
    EXPECT_TRUE(tempFolderEmpty());
}

}  // namespace
}  // namespace vekko

/*
 * Runs an audio export from the page's call to the finished file. addExportCommands pairs each
 * ExportKind, which holds the texts, with an Encoder, which builds the process request, and
 * exportWith takes both through the same steps. The save dialog comes first, so a cancel costs no
 * disk write, and the temporary file lives just as long as the encoder needs it.
 */
#include "export_commands.h"

#include "file_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vekko {
namespace {

constexpr const char* kTempPrefix = "vekko-export-";
// Must equal the length of what follows the six X's in the template below; mkostemps looks for
// them right before a suffix of this length and fails with EINVAL otherwise.
constexpr int kTempSuffixLength = 4;  // ".wav"

using Encoder = ProcessRequest (*)(const ExportTools&, const std::string&, const std::string&);

CommandResult encoderAnswer(const ExportKind& kind, const ProcessOutcome& outcome,
                            const std::string& path) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        return CommandResult::fail(kind.startFailurePrefix + failure->message);
    }
    const auto& output = std::get<ProcessOutput>(outcome);
    if (!output.succeeded()) {
        return CommandResult::fail(kind.conversionFailurePrefix + cleanOutput(output.err));
    }
    return CommandResult::ok(path);
}

CommandResult exportWith(const ExportTools& tools, const ExportKind& kind, Encoder encoder,
                         const std::string& defaultName, std::vector<std::uint8_t> wav) {
    const DialogResult chosen = tools.dialogs.chooseFileToSave(kind.dialogTitle, defaultName);
    if (chosen.kind == DialogResult::Kind::Failed) return CommandResult::fail(chosen.text);
    // A cancel is no error: it answers ok without a path, while a finished export answers ok with
    // one.
    if (chosen.kind == DialogResult::Kind::Cancelled) return CommandResult::ok();

    // Borrows wav's memory, so it may be used only until wav is emptied below.
    const std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
    auto temp = TempExportFile::create(userTempDir(), bytes);
    if (auto* failure = std::get_if<Failure>(&temp)) return CommandResult::fail(failure->message);
    auto& file = std::get<TempExportFile>(temp);
    wav = {};  // the encoder may run long; the bytes are on disk now

    const ProcessOutcome outcome = tools.runner.run(encoder(tools, file.path(), chosen.text));
    // Removed as soon as the encoder is done. The destructor calls remove() again, which does
    // nothing because the path is empty by then.
    file.remove();
    return encoderAnswer(kind, outcome, chosen.text);
}

std::string ffmpegProgram(const PathProbe& exists) {
    // The two usual Homebrew places are named because an app started from the macOS Finder does
    // not get them in its PATH.
    return pickProgram({"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"}, "ffmpeg", exists);
}

// aacEncoder needs the host and mp3Encoder does not; these two wrappers give them the one
// signature that Encoder can point to.
ProcessRequest aacFor(const ExportTools& tools, const std::string& in, const std::string& out) {
    return aacEncoder(tools.host, tools.exists, in, out);
}

ProcessRequest mp3For(const ExportTools& tools, const std::string& in, const std::string& out) {
    return mp3Encoder(tools.exists, in, out);
}

}  // namespace

ProcessRequest aacEncoder(HostSystem host, const PathProbe& exists, const std::string& input,
                          const std::string& output) {
    if (host == HostSystem::MacOS) {
        // afconvert takes the rate in bits per second: 256000 here is the 256k of the ffmpeg
        // branch.
        return {pickProgram({"/usr/bin/afconvert"}, "afconvert", exists),
                {"-f", "m4af", "-d", "aac", "-b", "256000", input, output},
                {}};
    }
    // The container is named, as afconvert's is, so a name typed without an
    // extension still works; the log is cut to the error so the user reads one line.
    return {ffmpegProgram(exists),
            {"-hide_banner", "-loglevel", "error", "-y", "-i", input, "-codec:a", "aac", "-b:a",
             "256k", "-f", "ipod", output},
            {}};
}

ProcessRequest mp3Encoder(const PathProbe& exists, const std::string& input,
                          const std::string& output) {
    // -y answers ffmpeg's overwrite question in advance, which nobody could answer here.
    return {ffmpegProgram(exists),
            {"-y", "-i", input, "-codec:a", "libmp3lame", "-b:a", "320k", output},
            {}};
}

std::filesystem::path userTempDir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; joined with the file name it would give a relative path in
    // the working directory.
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/tmp";
}

std::variant<TempExportFile, Failure> TempExportFile::create(const std::filesystem::path& dir,
                                                             std::string_view bytes) {
    // mkostemps replaces the X's in this very string, so afterwards it holds the real path and
    // must be writable.
    std::string name = (dir / (std::string(kTempPrefix) + "XXXXXX.wav")).string();
    // O_EXCL and mode 0600 come with mkostemps; close-on-exec keeps the
    // descriptor out of programs that other threads start meanwhile.
    const int fd = ::mkostemps(name.data(), kTempSuffixLength, O_CLOEXEC);
    if (fd < 0) return Failure{osErrorText(errno)};
    // From here the object owns the file, so a failed write below also unlinks the half-written
    // file on return.
    TempExportFile file(std::move(name));
    if (auto failure = writeAllAndClose(fd, bytes)) return *failure;
    // Moves into the variant. The move constructor empties the source's path, so the local's
    // destructor leaves the file alone.
    return file;
}

void TempExportFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void addExportCommands(CommandTable& table, const ExportTools& tools) {
    const std::vector<ArgSpec> args{{"defaultName", ArgType::String},
                                    {"wavData", ArgType::ByteArray}};
    struct Twin {
        const ExportKind* kind;
        Encoder encoder;
    };
    // Both AAC kinds carry the same command name, so only one may be registered; add() throws on
    // the second.
    const ExportKind* aac = tools.host == HostSystem::MacOS ? &kAacExport : &kAacExportByFfmpeg;
    for (const Twin twin : {Twin{aac, aacFor}, Twin{&kMp3Export, mp3For}}) {
        // The handler copies tools, but its runner and dialogs are references that must outlive
        // the table. The kind pointer stays valid because the kinds are namespace-scope constants.
        table.add({twin.kind->command, args, Affinity::Worker, [tools, twin](Args& a) {
                       return exportWith(tools, *twin.kind, twin.encoder, a.string("defaultName"),
                                         a.takeBytes("wavData"));
                   }});
    }
}

}  // namespace vekko

/*
 * Puts the page's file dialogs and its external links behind table commands, on top of plain POSIX
 * reading and writing of whole files. The save commands share saveWithDialog, which differs only
 * in prompt and payload, and the write loop in writeAllAndClose also serves the export's temporary
 * file. Errors travel up as Failure values and become failed CommandResults in the handlers'
 * helpers. The handlers keep references to the dialogs and the runner, so both must outlive the
 * table.
 */
#include "file_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vekko {
namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kBadScheme = "許可されていないURLスキームです";
constexpr const char* kLaunchFailed = "ブラウザ起動失敗: ";

CommandResult openTextDialog(DialogPort& dialogs) {
    const DialogResult chosen = dialogs.chooseFileToOpen(DialogPrompts::kOpenProject);
    if (chosen.kind == DialogResult::Kind::Failed) return CommandResult::fail(chosen.text);
    if (chosen.kind == DialogResult::Kind::Cancelled) return CommandResult::ok();
    auto content = readWholeFile(chosen.text);
    if (auto* failure = std::get_if<Failure>(&content))
        return CommandResult::fail(failure->message);
    // The answer goes to the page as JSON text, which must be UTF-8, so a file in another encoding
    // is refused whole rather than altered.
    if (!isValidUtf8(std::get<std::string>(content))) return CommandResult::fail(kNotUtf8);
    return CommandResult::ok(std::move(std::get<std::string>(content)));
}

// The payload is only viewed, and it is read after the dialog closes, so the caller must keep it
// alive until this returns.
CommandResult saveWithDialog(DialogPort& dialogs, const char* prompt,
                             const std::string& defaultName, std::string_view payload) {
    const DialogResult chosen = dialogs.chooseFileToSave(prompt, defaultName);
    if (chosen.kind == DialogResult::Kind::Failed) return CommandResult::fail(chosen.text);
    if (chosen.kind == DialogResult::Kind::Cancelled) return CommandResult::ok();
    if (auto failure = writeWholeFile(chosen.text, payload)) {
        return CommandResult::fail(failure->message);
    }
    return CommandResult::ok(chosen.text);
}

// No copy is made, so the vector must outlive the view. The explicit size keeps zero bytes inside
// the data from ending it early.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

CommandResult openExternalUrl(ProcessRunner& runner, const std::string& opener,
                              const std::string& url) {
    // Byte for byte and lower case only: "HTTPS://" and every other scheme are refused.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return CommandResult::fail(kBadScheme);
    }
    // Past the scheme check the URL starts with "h", so the opener cannot take it for an option.
    if (auto failure = runner.launch({opener, {url}, {}})) {
        return CommandResult::fail(kLaunchFailed + failure->message);
    }
    return CommandResult::ok();
}

}  // namespace

// Reads until read() answers 0 instead of asking for the size first, so a file that grows or has
// no known size works as well. A regular file of 150000 bytes typically arrives as 65536, 65536
// and 18928.
std::variant<std::string, Failure> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{osErrorText(errno)};
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // An empty file ends here on the first round and gives an empty string, not a failure.
            break;
        } else if (errno != EINTR) {
            // Saved first because close() may overwrite errno. EINTR skips this branch and simply
            // reads again.
            const int error = errno;
            ::close(fd);
            return Failure{osErrorText(error)};
        }
    }
    ::close(fd);
    return content;
}

// Takes over the descriptor and closes it on success and failure alike, so callers must not close
// or use it afterwards.
std::optional<Failure> writeAllAndClose(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return Failure{osErrorText(error)};
        }
        // write() may take less than it was offered: with 10 bytes left and 4 written, the next
        // round offers the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd) != 0) return Failure{osErrorText(errno)};
    return std::nullopt;
}

std::optional<Failure> writeWholeFile(const std::string& path, std::string_view bytes) {
    // The umask is taken off 0666, so with 022 a new file gets 0644; an existing file is emptied
    // and keeps its rights.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Failure{osErrorText(errno)};
    return writeAllAndClose(fd, bytes);
}

// These run on a worker because the handler waits for the user to close the panel, which would
// freeze the UI thread.
void addFileDialogCommands(CommandTable& table, DialogPort& dialogs) {
    table.add({"open_text_dialog", {}, Affinity::Worker, [&dialogs](Args&) {
                   return openTextDialog(dialogs);
               }});
    table.add({"save_text_dialog",
               {{"defaultName", ArgType::String}, {"content", ArgType::String}},
               Affinity::Worker,
               [&dialogs](Args& a) {
                   return saveWithDialog(dialogs, DialogPrompts::kSaveProject,
                                         a.string("defaultName"), a.string("content"));
               }});
    table.add({"save_binary_dialog",
               {{"defaultName", ArgType::String}, {"data", ArgType::ByteArray}},
               Affinity::Worker,
               [&dialogs](Args& a) {
                   return saveWithDialog(dialogs, DialogPrompts::kSaveWav, a.string("defaultName"),
                                         asText(a.bytes("data")));
               }});
}

const char* urlOpenerFor(HostSystem host) {
    return host == HostSystem::MacOS ? "open" : "xdg-open";
}

// The opener is moved into the handler, which owns it from then on, while the runner is only
// referenced.
void addLauncherCommands(CommandTable& table, ProcessRunner& runner, std::string opener) {
    // Not waited for, so it stays on the UI thread.
    table.add({"open_external_url",
               {{"url", ArgType::String}},
               Affinity::UiThread,
               [&runner, opener = std::move(opener)](Args& a) {
                   return openExternalUrl(runner, opener, a.string("url"));
               }});
}

}  // namespace vekko

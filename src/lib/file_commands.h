#pragma once
// The file dialog commands (open a text file, save text, save bytes) and the
// launcher that opens a web address in the user's browser.

#include <string>
#include <string_view>
#include <variant>

#include "command_table.h"
#include "dialogs.h"
#include "host_system.h"
#include "process_runner.h"

namespace vekko {

struct DialogPrompts {
    static constexpr const char* kOpenProject = "プロジェクトを開く";
    static constexpr const char* kSaveProject = "プロジェクトを保存";
    static constexpr const char* kSaveWav = "WAV ファイルを書き出し";
};

// The whole file, or the OS error text.
std::variant<std::string, Failure> readWholeFile(const std::string& path);
// Creates the file or replaces its whole content; answers the OS error text.
std::optional<Failure> writeWholeFile(const std::string& path, std::string_view bytes);

// Writes all of `bytes` to `fd` and closes it, whatever happens.
std::optional<Failure> writeAllAndClose(int fd, std::string_view bytes);

void addFileDialogCommands(CommandTable& table, DialogPort& dialogs);

// "xdg-open" on Linux, "open" on macOS.
const char* urlOpenerFor(HostSystem host);
void addLauncherCommands(CommandTable& table, ProcessRunner& runner,
                         std::string opener = urlOpenerFor(kHostSystem));

}  // namespace vekko

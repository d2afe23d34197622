#pragma once
// AAC (M4A) and MP3 export: a save dialog, the WAV bytes in a private
// temporary file, an outside encoder from that file to the chosen path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_table.h"
#include "dialogs.h"
#include "host_system.h"
#include "process_runner.h"

namespace vekko {

// What the twin commands differ in, besides the encoder.
struct ExportKind {
    const char* command;
    const char* dialogTitle;
    const char* startFailurePrefix;
    const char* conversionFailurePrefix;
};

inline constexpr ExportKind kAacExport{"export_aac_dialog", "AAC (M4A) ファイルを書き出し",
                                       "afconvert 起動失敗: ", "AAC 変換エラー: "};
inline constexpr ExportKind kMp3Export{"export_mp3_dialog", "MP3 ファイルを書き出し",
                                       "ffmpeg 起動失敗: ", "MP3 変換エラー: "};
// Where ffmpeg stands in for afconvert, a start failure names the program that is missing.
inline constexpr ExportKind kAacExportByFfmpeg{"export_aac_dialog", "AAC (M4A) ファイルを書き出し",
                                               "ffmpeg 起動失敗: ", "AAC 変換エラー: "};

// afconvert where the system has it; elsewhere ffmpeg's own AAC encoder at the
// same 256 kbit/s into an MPEG-4 audio file.
ProcessRequest aacEncoder(HostSystem host, const PathProbe& exists, const std::string& input,
                          const std::string& output);
// ffmpeg with LAME at 320 kbit/s.
ProcessRequest mp3Encoder(const PathProbe& exists, const std::string& input,
                          const std::string& output);

// TMPDIR when set, else /tmp.
std::filesystem::path userTempDir();

// A temporary WAV file created exclusively with a unique name and owner-only
// rights, so no other user can plant a link there and two exports never share
// one. Removed when the object goes.
class TempExportFile {
  public:
    static std::variant<TempExportFile, Failure> create(const std::filesystem::path& dir,
                                                        std::string_view bytes);
    TempExportFile(TempExportFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempExportFile& operator=(TempExportFile&&) = delete;
    ~TempExportFile() { remove(); }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Ignores failure: a left-over file must not change the answer.
    void remove();

  private:
    explicit TempExportFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct ExportTools {
    ProcessRunner& runner;
    DialogPort& dialogs;
    PathProbe exists = pathExists;
    HostSystem host = kHostSystem;
};

void addExportCommands(CommandTable& table, const ExportTools& tools);

}  // namespace vekko

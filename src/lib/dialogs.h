#pragma once
// The system's open and save panels, raised by an outside program: AppleScript
// through osascript on macOS, zenity on Linux. Both answer the same way.

#include <memory>
#include <string>
#include <string_view>

#include "host_system.h"
#include "process_runner.h"

namespace vekko {

// A dialog's outcome: a chosen path, a cancel (or any failure of the
// dialog program itself), or an error text when the program cannot start.
struct DialogResult {
    enum class Kind { Chosen, Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    std::string text;  // the path, or the error text

    static DialogResult chosen(std::string path) { return {Kind::Chosen, std::move(path)}; }
    static DialogResult cancelled() { return {Kind::Cancelled, {}}; }
    static DialogResult failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

class DialogPort {
  public:
    virtual ~DialogPort() = default;
    // Any file type may be chosen.
    virtual DialogResult chooseFileToOpen(const std::string& prompt) = 0;
    // The answer is the path as typed: no extension is added or checked.
    virtual DialogResult chooseFileToSave(const std::string& prompt,
                                          const std::string& defaultName) = 0;
};

// Backslash and double quote get a backslash before them; nothing else changes.
std::string escapeAppleScriptText(std::string_view text);
std::string appleScriptOpenScript(const std::string& prompt);
std::string appleScriptSaveScript(const std::string& prompt, const std::string& defaultName);

// Runs `osascript -e script`: a path, a cancel (failure status or blank
// output), or the start failure's OS error text.
DialogResult run_osascript_path(ProcessRunner& runner, const std::string& script);

class AppleScriptDialogs : public DialogPort {
  public:
    explicit AppleScriptDialogs(ProcessRunner& runner) : runner_(runner) {}
    DialogResult chooseFileToOpen(const std::string& prompt) override;
    DialogResult chooseFileToSave(const std::string& prompt,
                                  const std::string& defaultName) override;

  private:
    ProcessRunner& runner_;
};

// zenity's file selection with the same contract: path on standard output,
// any failure status means cancelled.
class ZenityDialogs : public DialogPort {
  public:
    explicit ZenityDialogs(ProcessRunner& runner) : runner_(runner) {}
    DialogResult chooseFileToOpen(const std::string& prompt) override;
    DialogResult chooseFileToSave(const std::string& prompt,
                                  const std::string& defaultName) override;

  private:
    ProcessRunner& runner_;
};

std::unique_ptr<DialogPort> makeDialogs(HostSystem host, ProcessRunner& runner);

}  // namespace vekko

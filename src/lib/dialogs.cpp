/*
 * Shows the open and save panels by running osascript or zenity and reading the finished run. The
 * AppleScript side writes prompt and default name into a one-line script as quoted literals, while
 * the zenity side passes them as program arguments. Both end in pathFrom, which alone decides
 * between chosen, cancelled and failed. The dialog classes hold just a reference to the runner, so
 * it must outlive them.
 */
#include "dialogs.h"

namespace vekko {
namespace {

// Makes a complete AppleScript literal: the text a"b comes out as "a\"b", outer quotes included.
std::string quoted(std::string_view text) { return '"' + escapeAppleScriptText(text) + '"'; }

// The shared reading of a dialog program's run.
DialogResult pathFrom(const ProcessOutcome& outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        return DialogResult::failed(failure->message);
    }
    const auto& output = std::get<ProcessOutput>(outcome);
    // A cancel also reaches us as a failure status, so other failures of a started program cannot
    // be told from it and end quietly too.
    if (!output.succeeded()) return DialogResult::cancelled();
    std::string path = cleanOutput(output.out);
    if (path.empty()) return DialogResult::cancelled();
    return DialogResult::chosen(std::move(path));
}

DialogResult runZenity(ProcessRunner& runner, std::vector<std::string> args) {
    return pathFrom(runner.run({"zenity", std::move(args), {}}));
}

}  // namespace

std::string escapeAppleScriptText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // The backslash needs this as much as the quote: a text ending in one would otherwise
        // escape the literal's closing quote and break the script.
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::string appleScriptOpenScript(const std::string& prompt) {
    // "choose file" yields an AppleScript file object; "POSIX path of" turns it into the
    // slash-separated path that open() takes.
    return "POSIX path of (choose file with prompt " + quoted(prompt) + ")";
}

std::string appleScriptSaveScript(const std::string& prompt, const std::string& defaultName) {
    return "POSIX path of (choose file name with prompt " + quoted(prompt) + " default name " +
           quoted(defaultName) + ")";
}

DialogResult run_osascript_path(ProcessRunner& runner, const std::string& script) {
    return pathFrom(runner.run({"osascript", {"-e", script}, {}}));
}

DialogResult AppleScriptDialogs::chooseFileToOpen(const std::string& prompt) {
    return run_osascript_path(runner_, appleScriptOpenScript(prompt));
}

DialogResult AppleScriptDialogs::chooseFileToSave(const std::string& prompt,
                                                  const std::string& defaultName) {
    return run_osascript_path(runner_, appleScriptSaveScript(prompt, defaultName));
}

DialogResult ZenityDialogs::chooseFileToOpen(const std::string& prompt) {
    return runZenity(runner_, {"--file-selection", "--title=" + prompt});
}

DialogResult ZenityDialogs::chooseFileToSave(const std::string& prompt,
                                             const std::string& defaultName) {
    // "--opt=value" keeps a value that starts with a dash from reading as an option.
    std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite",
                                  "--title=" + prompt};
    // zenity reads past the start of an empty --filename.
    if (!defaultName.empty()) args.push_back("--filename=" + defaultName);
    return runZenity(runner_, std::move(args));
}

std::unique_ptr<DialogPort> makeDialogs(HostSystem host, ProcessRunner& runner) {
    if (host == HostSystem::MacOS) return std::make_unique<AppleScriptDialogs>(runner);
    return std::make_unique<ZenityDialogs>(runner);
}

}  // namespace vekko

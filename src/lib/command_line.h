#pragma once
// The program's own command-line options.

#include <string>
#include <vector>

namespace vekko {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    bool automation = false;  // started by WebKitWebDriver
    std::string message;      // the text for Help, Version and Error
};

// `args` excludes the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace vekko

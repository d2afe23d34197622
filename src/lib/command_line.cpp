#include "command_line.h"

#include "app_info.h"

namespace vekko {
namespace {

std::string usage() {
    return std::string(kProductName) + " " + kVersion + " - " + kDescription +
           "\n\n"
           "Usage: vekko [--automation]\n"
           "\n"
           "  --automation  let WebKitWebDriver drive the window (tests); storage is\n"
           "                kept in memory only\n"
           "  --help        show this text\n"
           "  --version     show the version\n"
           "\n"
           "Vekko needs a graphical display. Without one, run it inside a virtual\n"
           "X server:  xvfb-run -a vekko\n";
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") return {CommandLine::Action::Help, false, usage()};
        if (arg == "--version") {
            return {CommandLine::Action::Version, false,
                    std::string(kProductName) + " " + kVersion + "\n"};
        }
        if (arg == "--automation") {
            result.automation = true;
            continue;
        }
        return {CommandLine::Action::Error, false,
                "vekko: unknown option '" + arg + "' (see vekko --help)\n"};
    }
    return result;
}

}  // namespace vekko

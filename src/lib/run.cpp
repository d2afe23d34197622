/*
 * Settles the command line, then builds the shell, registers the commands and hands control to the
 * shell's loop. Help, version and error outcomes end the process before a Shell is constructed.
 * Every path leaves through std::exit, so run() does not return to its caller.
 */
#include "run.h"

#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "command_table.h"
#include "midi_state.h"
#include "window_commands.h"
#include "dialogs.h"
#include "export_commands.h"
#include "file_commands.h"
#include "process_runner.h"
#include "version_check.h"
#include "../platform/shell.h"

namespace vekko {

void run() {
    const CommandLine cli = parseCommandLine(platform::commandLineArguments());
    switch (cli.action) {
        case CommandLine::Action::Help:
        case CommandLine::Action::Version:
            std::fputs(cli.message.c_str(), stdout);
            std::exit(EXIT_SUCCESS);
        case CommandLine::Action::Error:
            std::fputs(cli.message.c_str(), stderr);
            std::exit(2);
        case CommandLine::Action::Run: break;
    }

    platform::Shell shell({cli.automation});
    MidiState midiState;
    auto setupStep = [&midiState] {
        // MIDI inputs are connected here once the input service exists.
        (void)midiState;
    };
    CommandTable commands;
    addWindowCommands(commands, shell.window());
    // The version command keeps a reference to this runner, so it must stay alive while commands
    // can run.
    SystemProcessRunner runner;
    const auto dialogs = makeDialogs(kHostSystem, runner);
    addFileDialogCommands(commands, *dialogs);
    addLauncherCommands(commands, runner);
    addExportCommands(commands, {runner, *dialogs});
    addVersionCommands(commands, {runner});
    // std::exit does not unwind this frame, so the locals above are not destroyed on the way out.
    std::exit(shell.run(commands, setupStep));
}

}  // namespace vekko

#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "command_line.h"
#include "command_table.h"
#include "midi_inputs.h"
#include "midi_state.h"
#include "window_commands.h"
#include "dialogs.h"
#include "export_commands.h"
#include "file_commands.h"
#include "process_runner.h"
#include "version_check.h"
#include "../platform/rtmidi_system.h"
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
    WakeSignal midiWake;
    const MidiApiChoice midiApis = chooseMidiApis(std::getenv("VEKKO_MIDI_API"));
    if (!midiApis.warning.empty()) std::fprintf(stderr, "vekko: %s\n", midiApis.warning.c_str());
    platform::RtMidiSystem midiSystem(midiApis.candidates);
    MidiHost midiHost{midiSystem, midiWake};
    shell.watchReadable(midiWake.fd(), [&midiWake, &midiState, &shell] {
        midiWake.consume();
        const MidiDrain drain = drainMidiInputs(midiState, shell.events());
        if (drain.events > 0) shell.flushEvents();
        if (drain.dropped > 0) {
            std::fprintf(stderr, "vekko: %zu MIDI messages lost: queue full\n", drain.dropped);
        }
    });
    auto setupStep = [&midiHost, &midiState] {
        // Off the UI thread, which serves the page's files meanwhile; the
        // page's own rescan waits for this one on the state's lock.
        std::thread([&midiHost, &midiState] {
            try {
                (void)connect_all_midi_inputs(midiHost, midiState);
            } catch (...) {
                // The outcome is discarded; the page rescans itself.
            }
        }).detach();
    };
    CommandTable commands;
    addWindowCommands(commands, shell.window());
    addMidiCommands(commands, midiHost, midiState);
    SystemProcessRunner runner;
    const auto dialogs = makeDialogs(kHostSystem, runner);
    addFileDialogCommands(commands, *dialogs);
    addLauncherCommands(commands, runner);
    addExportCommands(commands, {runner, *dialogs});
    addVersionCommands(commands, {runner});
    std::exit(shell.run(commands, setupStep));
}

}  // namespace vekko

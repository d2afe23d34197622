#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/command_line.h"
#include "lib/command_table.h"
#include "lib/dialogs.h"
#include "lib/export_commands.h"
#include "lib/file_commands.h"
#include "lib/live_voices.h"
#include "lib/midi_inputs.h"
#include "lib/midi_state.h"
#include "lib/process_runner.h"
#include "lib/version_check.h"
#include "lib/window_commands.h"
#include "platform/audio_output.h"
#include "platform/jack_voice_output.h"
#include "platform/rendering.h"
#include "platform/rtmidi_system.h"
#include "platform/shell.h"

namespace vekko {
namespace {

std::vector<MidiApi> midiApisFromEnvironment() {
    const MidiApiChoice choice = chooseMidiApis(std::getenv("VEKKO_MIDI_API"));
    if (!choice.warning.empty()) std::fprintf(stderr, "vekko: %s\n", choice.warning.c_str());
    return choice.candidates;
}

// The MIDI inputs' parts, built in member order and alive until the process ends.
struct Midi {
    MidiState state;
    WakeSignal wake;
    LiveVoices voices;
    platform::RtMidiSystem system{midiApisFromEnvironment()};
    MidiHost host{system, wake, &voices};
};

// Drains the inputs on the UI thread whenever one of them queued messages, and
// answers the step that connects every input once the window is open.
std::function<void()> startMidi(platform::Shell& shell, Midi& midi) {
    shell.watchReadable(midi.wake.fd(), [&midi, &shell] {
        midi.wake.consume();
        const MidiDrain drain = drainMidiInputs(midi.state, shell.events());
        if (drain.events > 0) shell.flushEvents();
        if (drain.dropped > 0) {
            std::fprintf(stderr, "vekko: %zu MIDI messages lost: queue full\n", drain.dropped);
        }
    });
    return [&midi] {
        // Off the UI thread, which serves the page's files meanwhile; the
        // page's own rescan waits for this one on the state's lock.
        std::thread([&midi] {
            try {
                (void)connect_all_midi_inputs(midi.host, midi.state);
            } catch (...) {
                // The outcome is discarded; the page rescans itself.
            }
        }).detach();
    };
}

// The handlers keep references to everything passed in.
CommandTable buildCommandTable(platform::Shell& shell, Midi& midi, ProcessRunner& runner,
                               DialogPort& dialogs) {
    CommandTable commands;
    addWindowCommands(commands, shell.window());
    addMidiCommands(commands, midi.host, midi.state);
    addLiveVoiceCommands(commands, midi.voices);
    addFileDialogCommands(commands, dialogs);
    addLauncherCommands(commands, runner);
    addExportCommands(commands, {runner, dialogs});
    addVersionCommands(commands, {runner});
    return commands;
}

}  // namespace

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
        case CommandLine::Action::Run:
            break;
    }

    // Both inherited by the web process, so before any web view.
    platform::prepareAudioOutput();
    platform::prepareRendering();
    platform::Shell shell({cli.automation});
    Midi midi;
    platform::startLiveVoiceOutput(midi.voices);
    std::function<void()> setupStep = startMidi(shell, midi);
    SystemProcessRunner runner;
    const auto dialogs = makeDialogs(kHostSystem, runner);
    const CommandTable commands = buildCommandTable(shell, midi, runner, *dialogs);
    std::exit(shell.run(commands, std::move(setupStep)));
}

}  // namespace vekko

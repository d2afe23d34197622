#pragma once
// The MIDI input service: the rescan routine, the refresh_midi_inputs command
// and the drain that turns the connections' messages into page events.

#include <optional>
#include <string>
#include <vector>

#include "command_table.h"
#include "event_channel.h"
#include "midi_input_layer.h"
#include "midi_state.h"
#include "wake_signal.h"

namespace vekko {

inline constexpr const char* kMidiLockFailed = "MIDI state lock failed";
inline constexpr const char* kMidiInitFailed = "MIDI support could not be initialized";

// What a connection needs of the application: the MIDI system to open it on,
// the wake-up its callback raises for the UI thread and, when notes may sound
// in the shell, the tap that sounds them.
struct MidiHost {
    MidiSystem& system;
    WakeSignal& wake;
    NoteTap* tap = nullptr;
};

// The port names now connected in source order (duplicates kept), or an error.
struct MidiScan {
    std::vector<std::string> names;
    std::optional<std::string> error;
};

// Closes every connection, then connects every current source, all under the
// state's lock; any thread. An exception from the MIDI system passes through
// and poisons the state.
MidiScan connect_all_midi_inputs(MidiHost& host, MidiState& state);

struct MidiDrain {
    std::size_t events = 0;   // emitted
    std::size_t dropped = 0;  // lost to full inboxes since the last drain
};

// Decodes the waiting messages of every connection and emits their events,
// each connection's in arrival order. For the UI thread: it never waits for
// the lock, and does nothing while a rescan holds it.
MidiDrain drainMidiInputs(MidiState& state, EventChannel& events);

void addMidiCommands(CommandTable& table, MidiHost& host, MidiState& state);

enum class MidiApi { Alsa, Jack, CoreMidi };

struct MidiApiChoice {
    std::vector<MidiApi> candidates;  // tried in order when the probe client is made
    std::string warning;              // for standard error; empty when the setting is fine
};

// `setting` is the value of VEKKO_MIDI_API ("alsa", "jack" or "core"), null
// when unset. A setting wins; otherwise ALSA then JACK (CoreMIDI on macOS).
MidiApiChoice chooseMidiApis(const char* setting);

}  // namespace vekko

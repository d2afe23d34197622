#pragma once
// Turns one MIDI message into the page's event, or nothing: note-ons with a
// non-zero velocity and control changes pass, everything else is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vekko {

struct MidiEvent {
    enum class Kind { Note, ControlChange };
    Kind kind = Kind::Note;
    std::uint8_t channel = 1;  // 1-16
    std::uint8_t number = 0;   // note or control number, as received
    std::uint8_t value = 0;    // velocity or control value, as received
};

// Reads the length and the first three bytes only: one JACK event may carry
// further messages in running status, which are not looked at.
std::optional<MidiEvent> decodeMidiMessage(const std::uint8_t* bytes, std::size_t length);

// "midi-note" or "midi-cc".
const char* midiEventName(MidiEvent::Kind kind);

// {"port","channel","note","velocity"} or {"port","channel","cc","value"}, in that order.
nlohmann::ordered_json midiEventPayload(const std::string& port, const MidiEvent& event);

}  // namespace vekko

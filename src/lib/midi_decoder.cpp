/*
 * Classifies a raw MIDI message by its status byte and shapes the result for the page. The event
 * name and the payload keys both follow the kind that decodeMidiMessage sets.
 */
#include "midi_decoder.h"

namespace vekko {
namespace {

constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;

}  // namespace

std::optional<MidiEvent> decodeMidiMessage(const std::uint8_t* bytes, std::size_t length) {
    if (length < 3) return std::nullopt;
    // The high nibble is the message type, the low one the channel counted from zero: 0x99 0x24
    // 0x64 gives a note on channel 10, number 36, velocity 100.
    const std::uint8_t status = bytes[0] & 0xF0;
    const auto channel = static_cast<std::uint8_t>((bytes[0] & 0x0F) + 1);
    if (status == kNoteOn && bytes[2] != 0) {
        return MidiEvent{MidiEvent::Kind::Note, channel, bytes[1], bytes[2]};
    }
    if (status == kControlChange) {
        return MidiEvent{MidiEvent::Kind::ControlChange, channel, bytes[1], bytes[2]};
    }
    return std::nullopt;
}

const char* midiEventName(MidiEvent::Kind kind) {
    return kind == MidiEvent::Kind::Note ? "midi-note" : "midi-cc";
}

nlohmann::ordered_json midiEventPayload(const std::string& port, const MidiEvent& event) {
    const bool note = event.kind == MidiEvent::Kind::Note;
    nlohmann::ordered_json payload;
    payload["port"] = port;
    payload["channel"] = event.channel;
    payload[note ? "note" : "cc"] = event.number;
    payload[note ? "velocity" : "value"] = event.value;
    return payload;
}

}  // namespace vekko

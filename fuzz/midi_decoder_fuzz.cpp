// MIDI messages as a MIDI system delivers them to one connection: through its
// inbox, the UI thread's drain, the decoder and the event channel's batch,
// checked against the rules read straight off each message's bytes.
//
// Input: a port-name length byte and the name (any bytes: ALSA and JACK names
// are not always UTF-8), then messages, each a length byte and its bytes; a
// length of 255 takes a second byte, so lengths past the inbox's 255 cap come up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lib/event_channel.h"
#include "lib/midi_decoder.h"
#include "lib/midi_inputs.h"
#include "lib/midi_state.h"
#include "lib/os_text.h"

namespace {

using vekko::fuzz::expect;

struct Expected {
    std::string event;
    unsigned channel, number, value;
};

// The shell's rule for one message, written out independently of the decoder.
std::optional<Expected> rule(std::string_view message) {
    if (message.size() < 3) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned>(std::uint8_t(message[i])); };
    const unsigned channel = (b(0) & 0x0F) + 1;
    if ((b(0) & 0xF0) == 0x90 && b(2) != 0) return Expected{"midi-note", channel, b(1), b(2)};
    if ((b(0) & 0xF0) == 0xB0) return Expected{"midi-cc", channel, b(1), b(2)};
    return std::nullopt;
}

void checkDirect(std::string_view message) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    const auto decoded = vekko::decodeMidiMessage(bytes, message.size());
    const auto expected = rule(message);
    expect(decoded.has_value() == expected.has_value(), "decoder passes exactly the rule's kinds");
    if (!decoded) return;
    expect(vekko::midiEventName(decoded->kind) == expected->event, "event name");
    expect(decoded->channel == expected->channel && decoded->channel >= 1 && decoded->channel <= 16,
           "channel 1-16 from the status byte");
    expect(decoded->number == expected->number && decoded->value == expected->value,
           "data bytes as received");
}

void checkEvent(const nlohmann::ordered_json& record, const Expected& expected,
                const std::string& port) {
    expect(record.is_object() && record.size() == 2, "a record is {event, payload}");
    expect(record["event"] == expected.event, "event name in the batch");
    const auto& payload = record["payload"];
    const bool note = expected.event == "midi-note";
    std::vector<std::string> keys;
    for (const auto& [key, _] : payload.items()) keys.push_back(key);
    const std::vector<std::string> order = {"port", "channel", note ? "note" : "cc",
                                            note ? "velocity" : "value"};
    expect(keys == order, "payload keys in the documented order", payload.dump());
    expect(payload["channel"].is_number_unsigned() && payload["channel"] == expected.channel,
           "channel is an integer");
    expect(payload[order[2]] == expected.number && payload[order[3]] == expected.value,
           "data bytes are integers as received");
    expect(!note || expected.value != 0, "no note-on of velocity 0");
    // Names that are not UTF-8 are mended on the way, never a reason to drop the event.
    if (vekko::isValidUtf8(port)) expect(payload["port"] == port, "port name carried whole");
}

struct Harness {
    vekko::WakeSignal wake;
    vekko::MidiState state;
    std::vector<nlohmann::ordered_json> batch;
    vekko::EventChannel events{[] {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    vekko::fuzz::InputReader input(data, size);
    const std::string port(input.bytes(input.byte() % 32));

    auto& connections = harness.state.connections;
    connections.clear();
    connections.push_back(std::make_unique<vekko::MidiConnection>(port, harness.wake));
    vekko::MidiInbox& inbox = connections.back()->inbox();

    std::vector<Expected> expected;
    std::size_t received = 0;
    while (!input.done() && received < vekko::MidiInbox::kCapacity) {
        std::size_t length = input.byte();
        if (length == 255) length += std::size_t{input.byte()} * 4;
        const std::string_view message = input.bytes(length);
        checkDirect(message);
        inbox.receive(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
        ++received;
        if (auto event = rule(message)) expected.push_back(*event);
    }

    const vekko::MidiDrain drain = vekko::drainMidiInputs(harness.state, harness.events);
    harness.wake.consume();
    expect(drain.dropped == 0, "nothing dropped below the inbox's capacity");
    expect(drain.events == expected.size(), "one event per passing message");
    const std::string text = harness.events.takeBatch();
    if (expected.empty()) {
        expect(text.empty(), "no batch without events");
        return 0;
    }
    const auto batch = nlohmann::ordered_json::parse(text, nullptr, false);
    expect(!batch.is_discarded() && batch.is_array(), "the batch is a JSON array", text);
    expect(batch.size() == expected.size(), "every event in the batch, none added");
    for (std::size_t i = 0; i < expected.size(); ++i) checkEvent(batch[i], expected[i], port);
    return 0;
}

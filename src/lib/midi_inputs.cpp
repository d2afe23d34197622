#include "midi_inputs.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>

#include "midi_decoder.h"

namespace vekko {
namespace {

constexpr const char* kProbeClientName = "Vekko-probe";
constexpr const char* kClientPrefix = "Vekko-";
constexpr const char* kInputPortName = "vekko-in";
constexpr const char* kUnknownInput = "Unknown MIDI Input";

// Marks the state poisoned when an exception leaves the scope that holds its
// lock, as a lock whose holder died would be.
class PoisonOnThrow {
  public:
    explicit PoisonOnThrow(bool& poisoned)
        : poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}
    ~PoisonOnThrow() {
        if (std::uncaught_exceptions() > uncaught_) poisoned_ = true;
    }
    PoisonOnThrow(const PoisonOnThrow&) = delete;
    PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

  private:
    bool& poisoned_;
    int uncaught_;
};

// Opens one connection for a listed source, or nothing when the MIDI system refuses.
std::unique_ptr<MidiConnection> connectSource(MidiHost& host, const MidiSourceRef& source,
                                              const std::string& portName, std::size_t number) {
    auto client = host.system.createClient(kClientPrefix + std::to_string(number));
    if (!client) return nullptr;
    auto connection = std::make_unique<MidiConnection>(portName, host.wake, host.tap);
    auto port = client->connect(kInputPortName, source, connection->inbox());
    if (!port) return nullptr;
    connection->attach(std::move(port));
    return connection;
}

std::vector<std::string> connectAll(MidiHost& host, MidiClient& probe, MidiState& state) {
    std::vector<std::string> names;
    std::map<std::string, std::size_t> seen;  // name -> sources listed so far under it
    const std::size_t count = probe.sourceCount();
    for (std::size_t index = 0; index < count; ++index) {
        MidiSourceRef source{index, probe.sourceName(index), 0};
        if (source.systemName && source.systemName->empty()) source.systemName.reset();
        if (source.systemName) source.occurrence = seen[*source.systemName]++;
        const std::string portName = source.systemName.value_or(kUnknownInput);
        if (auto connection = connectSource(host, source, portName, names.size())) {
            state.connections.push_back(std::move(connection));
            names.push_back(portName);
        }
    }
    return names;
}

MidiScan rescanLocked(MidiHost& host, MidiState& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.poisoned) return {{}, kMidiLockFailed};
    PoisonOnThrow poison(state.poisoned);
    // Old connections go before any new one exists: no source is connected twice.
    state.connections.clear();
    auto probe = host.system.createProbeClient(kProbeClientName);
    if (!probe) return {{}, kMidiInitFailed};
    return {connectAll(host, *probe, state), std::nullopt};
}

}  // namespace

MidiScan connect_all_midi_inputs(MidiHost& host, MidiState& state) {
    MidiScan scan = rescanLocked(host, state);
    // Messages that reached new connections while the lock kept the drain out.
    host.wake.notify();
    return scan;
}

MidiDrain drainMidiInputs(MidiState& state, EventChannel& events) {
    // Never waits: while a rescan holds the lock the list is being rebuilt, and
    // the rescan raises a wake-up when it is done.
    std::unique_lock<std::mutex> lock(state.lock, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    MidiDrain drain;
    for (const auto& connection : state.connections) {
        connection->inbox().drain([&](const MidiMessage& message) {
            if (auto event = decodeMidiMessage(message.bytes.data(), message.length)) {
                auto payload = midiEventPayload(connection->portName(), *event);
                if (event->kind == MidiEvent::Kind::Note && message.receivedAtMs > 0) {
                    payload["receivedAt"] = message.receivedAtMs;
                }
                if (message.sounded) payload["sounded"] = true;
                events.emit(midiEventName(event->kind), payload);
                ++drain.events;
            }
        });
        drain.dropped += connection->inbox().takeDropped();
    }
    return drain;
}

void addMidiCommands(CommandTable& table, MidiHost& host, MidiState& state) {
    // A worker: opening and closing JACK clients takes tens of milliseconds each.
    table.add({"refresh_midi_inputs", {}, Affinity::Worker, [&host, &state](Args&) {
                   try {
                       MidiScan scan = connect_all_midi_inputs(host, state);
                       if (scan.error) return CommandResult::fail(*scan.error);
                       return CommandResult::ok(scan.names);
                   } catch (const std::exception& error) {
                       return CommandResult::fail(error.what());
                   } catch (...) {
                       return CommandResult::fail("MIDI rescan failed");
                   }
               }});
}

MidiApiChoice chooseMidiApis(const char* setting) {
#ifdef __APPLE__
    const std::vector<MidiApi> platformDefault{MidiApi::CoreMidi};
#else
    const std::vector<MidiApi> platformDefault{MidiApi::Alsa, MidiApi::Jack};
#endif
    if (setting == nullptr || *setting == '\0') return {platformDefault, {}};
    std::string value(setting);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value == "alsa") return {{MidiApi::Alsa}, {}};
    if (value == "jack") return {{MidiApi::Jack}, {}};
    if (value == "core") return {{MidiApi::CoreMidi}, {}};
    return {platformDefault, "VEKKO_MIDI_API=" + std::string(setting) +
                                 " is not one of alsa, jack, core; using the platform's default"};
}

}  // namespace vekko

#include "rtmidi_system.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <RtMidi.h>

namespace vekko::platform {
namespace {

// RtMidi would fall back to any compiled API when asked for one it lacks, so
// only APIs it was built with are tried.
std::optional<RtMidi::Api> rtApiFor(MidiApi api) {
    RtMidi::Api wanted = RtMidi::UNSPECIFIED;
    switch (api) {
        case MidiApi::Alsa:
            wanted = RtMidi::LINUX_ALSA;
            break;
        case MidiApi::Jack:
            wanted = RtMidi::UNIX_JACK;
            break;
        case MidiApi::CoreMidi:
            wanted = RtMidi::MACOSX_CORE;
            break;
    }
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    for (RtMidi::Api each : compiled) {
        if (each == wanted) return wanted;
    }
    return std::nullopt;
}

// Any RtMidi error during one of our calls fails that call. The flag is all
// the callback touches, so a late report from a MIDI thread is harmless.
void recordError(RtMidiError::Type, const std::string&, void* failed) {
    static_cast<std::atomic<bool>*>(failed)->store(true);
}

// An RtMidiIn with its error flag; the flag outlives the RtMidiIn.
struct RtInput {
    std::unique_ptr<std::atomic<bool>> failed = std::make_unique<std::atomic<bool>>(false);
    std::unique_ptr<RtMidiIn> in;

    // Runs `call` and answers whether RtMidi reported no error during it.
    template <typename Call>
    bool attempt(Call&& call) {
        failed->store(false);
        try {
            call();
        } catch (const RtMidiError&) {
            return false;
        }
        return !failed->load();
    }
};

std::optional<RtInput> openInput(MidiApi api, const std::string& clientName) {
    const auto rtApi = rtApiFor(api);
    if (!rtApi) return std::nullopt;
    RtInput input;
    try {
        // Queue size 1: messages go to the callback, never to RtMidi's own queue.
        input.in = std::make_unique<RtMidiIn>(*rtApi, clientName, 1);
    } catch (const RtMidiError&) {
        return std::nullopt;  // ALSA without /dev/snd/seq, for one
    }
    input.in->setErrorCallback(recordError, input.failed.get());
    // JACK opens its client lazily; make it connect now, so a missing server
    // fails here and not at the first listing.
    unsigned int count = 0;
    if (!input.attempt([&] { count = input.in->getPortCount(); })) return std::nullopt;
    return input;
}

// An open port. Closing: the port is closed, the callback allowed to finish,
// and only then is the RtMidiIn deleted, since deleting it (JACK) cancels the
// MIDI thread wherever it is.
class RtMidiPort : public MidiPort {
  public:
    RtMidiPort(RtInput input, MidiInbox& inbox) : input_(std::move(input)), inbox_(inbox) {}
    ~RtMidiPort() override { close(); }
    RtMidiPort(const RtMidiPort&) = delete;
    RtMidiPort& operator=(const RtMidiPort&) = delete;

    bool open(unsigned int index, const std::string& portName) {
        RtMidiIn& in = *input_.in;
        // Sysex, clock and active sensing reach the decoder, which drops them itself.
        in.ignoreTypes(false, false, false);
        in.setCallback(&RtMidiPort::onMessage, this);
        return input_.attempt([&] { in.openPort(index, portName); }) && in.isPortOpen();
    }

  private:
    static constexpr auto kIdlePoll = std::chrono::microseconds(200);
    static constexpr int kIdlePolls = 5000;  // gives up waiting after 1 s

    // On the MIDI system's thread: no lock, no allocation, no I/O beyond the
    // inbox's one-byte wake-up.
    static void onMessage(double, std::vector<unsigned char>* message, void* self) {
        auto* port = static_cast<RtMidiPort*>(self);
        port->inCallback_.fetch_add(1);
        if (!port->closing_.load() && message != nullptr) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            port->inbox_.receive(message->data(), message->size(),
                                 std::chrono::duration<double, std::milli>(now).count());
        }
        port->inCallback_.fetch_sub(1);
    }

    void close() {
        closing_.store(true);
        input_.attempt([&] { input_.in->closePort(); });
        for (int i = 0; i < kIdlePolls && inCallback_.load() != 0; ++i) {
            std::this_thread::sleep_for(kIdlePoll);
        }
        input_.in.reset();
    }

    RtInput input_;
    MidiInbox& inbox_;
    std::atomic<bool> closing_{false};
    std::atomic<int> inCallback_{0};
};

class RtMidiClient : public MidiClient {
  public:
    explicit RtMidiClient(RtInput input) : input_(std::move(input)) {}

    std::size_t sourceCount() override {
        unsigned int count = 0;
        return input_.attempt([&] { count = input_.in->getPortCount(); }) ? count : 0;
    }

    std::optional<std::string> sourceName(std::size_t index) override {
        std::string name;
        const auto at = static_cast<unsigned int>(index);
        if (!input_.attempt([&] { name = input_.in->getPortName(at); }) || name.empty()) {
            return std::nullopt;
        }
        return name;
    }

    std::unique_ptr<MidiPort> connect(const std::string& portName, const MidiSourceRef& source,
                                      MidiInbox& inbox) override {
        const auto index = find(source);
        if (!index || !input_.in) return nullptr;
        auto port = std::make_unique<RtMidiPort>(std::move(input_), inbox);
        if (!port->open(*index, portName)) return nullptr;
        return port;
    }

  private:
    // The source's index as this client lists it now.
    std::optional<unsigned int> find(const MidiSourceRef& source) {
        const std::size_t count = sourceCount();
        if (!source.systemName) {
            return source.index < count ? std::optional(static_cast<unsigned int>(source.index))
                                        : std::nullopt;
        }
        std::size_t seen = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (sourceName(i) == source.systemName && seen++ == source.occurrence) {
                return static_cast<unsigned int>(i);
            }
        }
        return std::nullopt;
    }

    RtInput input_;
};

}  // namespace

RtMidiSystem::RtMidiSystem(std::vector<MidiApi> candidates) : candidates_(std::move(candidates)) {}

std::unique_ptr<MidiClient> RtMidiSystem::createProbeClient(const std::string& name) {
    current_.reset();
    for (MidiApi api : candidates_) {
        if (auto input = openInput(api, name)) {
            current_ = api;
            return std::make_unique<RtMidiClient>(std::move(*input));
        }
    }
    return nullptr;
}

std::unique_ptr<MidiClient> RtMidiSystem::createClient(const std::string& name) {
    if (!current_) return nullptr;
    auto input = openInput(*current_, name);
    if (!input) return nullptr;
    return std::make_unique<RtMidiClient>(std::move(*input));
}

}  // namespace vekko::platform

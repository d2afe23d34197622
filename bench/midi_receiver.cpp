// The latency floor: a plain RtMidi receiver that stamps each message with the
// system clock inside its callback, as close to the MIDI system as it gets.
//
//   midi_receiver SOURCE-NAME        connects to the source, answers "ready"
//   dump                             answers "recv B0 B1 B2 NS" per message so far, then "ok"
//   quit
//
// VEKKO_MIDI_API picks alsa or jack (default jack).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <RtMidi.h>

namespace {

struct Stamp {
    std::array<unsigned char, 3> bytes{};
    std::int64_t nanos = 0;
};

constexpr std::size_t kMaxStamps = 1 << 16;
std::array<Stamp, kMaxStamps> stamps;
std::atomic<std::size_t> stampCount{0};

void onMessage(double, std::vector<unsigned char>* message, void*) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::size_t at = stampCount.load(std::memory_order_relaxed);
    if (at == kMaxStamps) return;
    Stamp& stamp = stamps[at];
    for (std::size_t i = 0; i < 3 && i < message->size(); ++i) stamp.bytes[i] = (*message)[i];
    stamp.nanos = nanos;
    stampCount.store(at + 1, std::memory_order_release);
}

unsigned int findSource(RtMidiIn& in, const std::string& name) {
    for (unsigned int i = 0; i < in.getPortCount(); ++i) {
        if (in.getPortName(i) == name) return i;
    }
    throw std::runtime_error("no MIDI source named " + name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: midi_receiver SOURCE-NAME\n");
        return 2;
    }
    const char* api = std::getenv("VEKKO_MIDI_API");
    const bool alsa = api != nullptr && std::string(api) == "alsa";
    try {
        RtMidiIn in(alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK, "vekko-floor");
        in.ignoreTypes(false, false, false);
        in.setCallback(onMessage);
        in.openPort(findSource(in, argv[1]), "floor-in");
        std::printf("ready\n");
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line) && line != "quit";) {
            const std::size_t count = stampCount.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < count; ++i) {
                const Stamp& s = stamps[i];
                std::printf("recv %u %u %u %lld\n", s.bytes[0], s.bytes[1], s.bytes[2],
                            (long long)s.nanos);
            }
            std::printf("ok\n");
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "midi_receiver: %s\n", error.what());
        return 1;
    }
    return 0;
}

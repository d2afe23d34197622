// A MIDI source for the end-to-end tests and the latency benchmark: opens a
// virtual output port and sends what stdin asks for, one command per line.
//
//   midi_sender [client-name] [port-name]     (defaults: vekko-test-sender, Pad Controller)
//   note CH NOTE VEL | off CH NOTE VEL | cc CH CC VAL | raw HEX...   send one message, answer "ok"
//   notes COUNT GAP_US                 COUNT note-ons GAP_US apart; note i%128, velocity 1+i/128;
//                                      answers "sent I NS" per note (system clock), then "ok"
//   padnotes COUNT GAP_US FIRST SPAN   the same on notes FIRST + i%SPAN, velocity 1+i/SPAN, so
//                                      every note plays a pad
//   flood COUNT GAP_US CC              COUNT control changes on channel 1; answers "ok"
//   quit                               exit at once, the port still open
//
// VEKKO_MIDI_API picks alsa or jack (default jack). Messages are paced at
// least kMinGap apart: JACK loses an unpaced flood on the sending side.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <RtMidi.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMinGap = std::chrono::microseconds(250);  // at most ~93 messages per 23 ms period

std::int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Sender {
  public:
    Sender(RtMidi::Api api, const std::string& client, const std::string& port)
        : out_(api, client) {
        out_.openVirtualPort(port);
    }

    void send(std::vector<unsigned char> message) {
        std::this_thread::sleep_until(last_ + kMinGap);
        out_.sendMessage(&message);
        last_ = Clock::now();
    }

    void notes(int count, std::chrono::microseconds gap, int first = 0, int span = 128) {
        std::vector<std::int64_t> sent(static_cast<std::size_t>(count));
        const auto start = Clock::now() + kMinGap;
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + i * std::max(gap, kMinGap));
            std::vector<unsigned char> message{0x90, static_cast<unsigned char>(first + i % span),
                                               static_cast<unsigned char>(1 + (i / span) % 127)};
            sent[static_cast<std::size_t>(i)] = wallNanos();
            out_.sendMessage(&message);
        }
        last_ = Clock::now();
        for (int i = 0; i < count; ++i) std::printf("sent %d %lld\n", i, (long long)sent[i]);
    }

    void flood(int count, std::chrono::microseconds gap, int cc) {
        const auto start = Clock::now() + kMinGap;
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + i * std::max(gap, kMinGap));
            std::vector<unsigned char> message{0xB0, static_cast<unsigned char>(cc),
                                               static_cast<unsigned char>(i % 128)};
            out_.sendMessage(&message);
        }
        last_ = Clock::now();
    }

  private:
    RtMidiOut out_;
    Clock::time_point last_ = Clock::now();
};

unsigned char byteAt(std::istringstream& in, int base = 10) {
    std::string word;
    in >> word;
    return static_cast<unsigned char>(std::stoi(word, nullptr, base) & 0xFF);
}

std::vector<unsigned char> channelMessage(unsigned char status, std::istringstream& in) {
    const unsigned char channel = byteAt(in);
    const unsigned char first = byteAt(in);
    const unsigned char second = byteAt(in);
    return {static_cast<unsigned char>(status | ((channel - 1) & 0x0F)), first, second};
}

// Answers false on quit.
bool handle(Sender& sender, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") return false;
    if (verb == "note") sender.send(channelMessage(0x90, in));
    if (verb == "off") sender.send(channelMessage(0x80, in));
    if (verb == "cc") sender.send(channelMessage(0xB0, in));
    if (verb == "raw") {
        std::vector<unsigned char> bytes;
        while (in >> std::ws && !in.eof()) bytes.push_back(byteAt(in, 16));
        sender.send(bytes);
    }
    if (verb == "notes") {
        int count = 0, gap = 0;
        in >> count >> gap;
        sender.notes(count, std::chrono::microseconds(gap));
    }
    if (verb == "padnotes") {
        int count = 0, gap = 0, first = 0, span = 1;
        in >> count >> gap >> first >> span;
        sender.notes(count, std::chrono::microseconds(gap), first & 0x7F, std::clamp(span, 1, 128));
    }
    if (verb == "flood") {
        int count = 0, gap = 0, cc = 0;
        in >> count >> gap >> cc;
        sender.flood(count, std::chrono::microseconds(gap), cc);
    }
    std::printf("ok\n");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string client = argc > 1 ? argv[1] : "vekko-test-sender";
    const std::string port = argc > 2 ? argv[2] : "Pad Controller";
    const char* api = std::getenv("VEKKO_MIDI_API");
    const bool alsa = api != nullptr && std::string(api) == "alsa";
    try {
        Sender sender(alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK, client, port);
        std::printf("ready\n");
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
            if (!handle(sender, line)) std::_Exit(0);  // no clean close: a vanishing device
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "midi_sender: %s\n", error.what());
        return 1;
    }
    return 0;
}

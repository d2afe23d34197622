// Note-on to sound, counted on the JACK server's own frame clock: one client
// sends MIDI notes, another listens to programs' audio outputs, one stereo
// "ear" per program, so every note is timed in each program at once. Both
// clients share the server's frame counter: a latency is a difference of two
// frame times, exact to the sample. Two clients rather than one keep the graph
// free of a loop (probe -> program -> probe), which would make one side a
// period late.
//
//   jack_latency_probe NAME EARS  opens NAME-send:midi_out and NAME-listen:in_E_1, in_E_2 for
//                                 each ear E from 1 to EARS (at most 4); answers "ready"
//   ports                         answers "port audio|midi in|out NAME" per port, then "ok"
//   connect FROM<tab>TO           answers "ok", or "error ..." then "ok" (port names may hold
//   spaces) run COUNT NOTE VEL LEVEL QUIET_MS TIMEOUT_MS
//                                 COUNT note-ons (channel 1), each sent once every ear stayed
//                                 under LEVEL (full scale 1) for QUIET_MS, at a random point of
//                                 a period; answers "note I SENT [HEARD PEAK GAPS]..." per note,
//                                 one triple per ear (frames; HEARD -1 when nothing reached LEVEL
//                                 within TIMEOUT_MS; GAPS: dropouts heard), preceded by "noisy I"
//                                 when the ears were not quiet within TIMEOUT_MS after note I;
//                                 then "rate R period P", "ok"
//   quit
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kUnheard = 0xffffffffU;
constexpr std::size_t kMaxEars = 4;
// Exact silence this long inside a note, then sound again: the program's
// output ran dry. Synthesised voices never hold exact zero that long (0.33 ms).
constexpr jack_nframes_t kGapFrames = 16;

// Frame times wrap after 2^32 frames (a day at 48 kHz); compare through differences.
bool notBefore(jack_nframes_t a, jack_nframes_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// What the main thread asks of the sender's process callback: one message,
// at an offset into the next period. `pending` is written last and cleared by
// the callback once the message is out.
struct SendRequest {
    std::array<std::atomic<unsigned char>, 3> bytes{};
    std::atomic<jack_nframes_t> offset{0};
    std::atomic<bool> arms{false};  // a note-on: the ears start waiting for its sound
    std::atomic<bool> pending{false};
};

// One program's stereo output as the listener hears it.
struct Ear {
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    std::atomic<std::uint32_t> heardFrame{kUnheard};
    std::atomic<float> peak{0};
    std::atomic<jack_nframes_t> lastLoud{0};
    std::atomic<std::uint32_t> gaps{0};
    jack_nframes_t silentRun = 0;  // the listener's own
};

// The current note, shared lock-free between the two process callbacks and
// the main thread. The sender writes `sentFrame` then bumps `armed`; the ears
// answer for arm number `seen` once the listener has read a period after it.
struct Listening {
    std::atomic<float> level{0.1F};
    std::atomic<std::uint32_t> armed{0};
    std::atomic<jack_nframes_t> sentFrame{0};
    std::atomic<std::uint32_t> seen{0};
    std::atomic<jack_nframes_t> listenedTo{0};  // frame time just past the last period read
    std::array<Ear, kMaxEars> ears;
    std::size_t earCount = 0;
};

class Probe {
  public:
    Probe(const std::string& name, std::size_t ears)
        : sender_(open(name + "-send")), listener_(open(name + "-listen")) {
        midiOut_ =
            jack_port_register(sender_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (midiOut_ == nullptr) throw std::runtime_error("Probe::Probe: cannot register midi_out");
        listening_.earCount = std::clamp<std::size_t>(ears, 1, kMaxEars);
        for (std::size_t e = 0; e < listening_.earCount; ++e) {
            listening_.ears[e].left = input(e, 1);
            listening_.ears[e].right = input(e, 2);
        }
        jack_set_process_callback(sender_, onSend, this);
        jack_set_process_callback(listener_, onListen, this);
        if (jack_activate(sender_) != 0 || jack_activate(listener_) != 0) {
            throw std::runtime_error("Probe::Probe: cannot activate the clients");
        }
    }

    ~Probe() {
        jack_client_close(sender_);
        jack_client_close(listener_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void listPorts() const {
        const char** names = jack_get_ports(sender_, nullptr, nullptr, 0);
        for (const char** name = names; name != nullptr && *name != nullptr; ++name) {
            jack_port_t* port = jack_port_by_name(sender_, *name);
            const bool midi = std::string(jack_port_type(port)) == JACK_DEFAULT_MIDI_TYPE;
            const bool in = (jack_port_flags(port) & JackPortIsInput) != 0;
            std::printf("port %s %s %s\n", midi ? "midi" : "audio", in ? "in" : "out", *name);
        }
        jack_free(static_cast<void*>(names));
    }

    void connect(const std::string& from, const std::string& to) const {
        const int status = jack_connect(sender_, from.c_str(), to.c_str());
        if (status != 0 && status != EEXIST) {
            std::printf("error cannot connect %s to %s\n", from.c_str(), to.c_str());
        }
    }

    void run(int count, unsigned char note, unsigned char velocity, float level,
             std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
        listening_.level.store(level);
        const jack_nframes_t rate = jack_get_sample_rate(listener_);
        const auto frames = [rate](std::chrono::milliseconds ms) {
            return static_cast<jack_nframes_t>(ms.count() * rate / 1000);
        };
        waitForQuiet(frames(quiet), frames(timeout));
        for (int i = 0; i < count; ++i) {
            send({0x90, note, velocity}, true);
            const jack_nframes_t sent = listening_.sentFrame.load();
            waitForSound(sent, frames(timeout));
            send({0x80, note, 0}, false);
            // So the peaks are the whole note's; an output that never falls
            // quiet is reported and the notes go on.
            if (!waitForQuiet(frames(quiet), frames(timeout))) std::printf("noisy %d\n", i);
            std::printf("note %d %u", i, sent);
            for (std::size_t e = 0; e < listening_.earCount; ++e) {
                const std::uint32_t heard = listening_.ears[e].heardFrame.load();
                std::printf(" %lld %.4f %u",
                            heard == kUnheard ? -1LL : static_cast<long long>(heard),
                            static_cast<double>(listening_.ears[e].peak.load()),
                            listening_.ears[e].gaps.load());
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        std::printf("rate %u period %u\n", rate, jack_get_buffer_size(listener_));
    }

  private:
    static jack_client_t* open(const std::string& name) {
        jack_status_t status{};
        jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (client == nullptr) {
            throw std::runtime_error("Probe::open: no JACK server for client " + name);
        }
        return client;
    }

    jack_port_t* input(std::size_t ear, int channel) {
        const std::string name = "in_" + std::to_string(ear + 1) + "_" + std::to_string(channel);
        jack_port_t* port = jack_port_register(listener_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0);
        if (port == nullptr) throw std::runtime_error("Probe::input: cannot register " + name);
        return port;
    }

    // Runs before the program in any period where the program's sound could
    // answer this note within the period, since the program reads this port.
    static int onSend(jack_nframes_t frames, void* self) {
        auto& probe = *static_cast<Probe*>(self);
        void* buffer = jack_port_get_buffer(probe.midiOut_, frames);
        jack_midi_clear_buffer(buffer);
        SendRequest& request = probe.request_;
        if (!request.pending.load(std::memory_order_acquire)) return 0;
        const jack_nframes_t offset = request.offset.load() % frames;
        std::array<unsigned char, 3> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = request.bytes[i].load();
        jack_midi_event_write(buffer, offset, bytes.data(), bytes.size());
        if (request.arms.load()) {
            Listening& listening = probe.listening_;
            listening.sentFrame.store(jack_last_frame_time(probe.sender_) + offset);
            listening.armed.fetch_add(1, std::memory_order_release);
        }
        request.pending.store(false, std::memory_order_release);
        return 0;
    }

    static int onListen(jack_nframes_t frames, void* self) {
        auto& probe = *static_cast<Probe*>(self);
        Listening& listening = probe.listening_;
        const jack_nframes_t start = jack_last_frame_time(probe.listener_);
        const std::uint32_t arm = listening.armed.load(std::memory_order_acquire);
        const bool newNote = arm != listening.seen.load(std::memory_order_relaxed);
        for (std::size_t e = 0; e < listening.earCount; ++e) {
            Ear& ear = listening.ears[e];
            if (newNote) {
                ear.heardFrame.store(kUnheard);
                ear.peak.store(0);
                ear.gaps.store(0);
            }
            listen(ear, frames, start, arm != 0, listening.sentFrame.load(),
                   listening.level.load());
        }
        listening.listenedTo.store(start + frames);
        listening.seen.store(arm, std::memory_order_release);
        return 0;
    }

    // Notes the ear's loud frames of one period (the last, the first since the
    // note was sent, the note's peak) and the note's gaps: exact silence of at
    // least kGapFrames followed by sound at the level, once the note is heard.
    static void listen(Ear& ear, jack_nframes_t frames, jack_nframes_t start, bool armed,
                       jack_nframes_t sent, float level) {
        const auto* left = static_cast<const float*>(jack_port_get_buffer(ear.left, frames));
        const auto* right = static_cast<const float*>(jack_port_get_buffer(ear.right, frames));
        float peak = ear.peak.load();
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const float sample = std::max(std::fabs(left[i]), std::fabs(right[i]));
            const jack_nframes_t at = start + i;
            if (sample == 0.0F) {
                ++ear.silentRun;
                continue;
            }
            const bool afterGap = ear.silentRun >= kGapFrames;
            ear.silentRun = 0;
            if (sample < level) continue;
            ear.lastLoud.store(at);
            if (!armed || !notBefore(at, sent)) continue;
            peak = std::max(peak, sample);
            if (ear.heardFrame.load() == kUnheard) {
                ear.heardFrame.store(at);
            } else if (afterGap) {
                ear.gaps.fetch_add(1);
            }
        }
        ear.peak.store(peak);
    }

    void send(std::array<unsigned char, 3> bytes, bool arms) {
        for (std::size_t i = 0; i < bytes.size(); ++i) request_.bytes[i].store(bytes[i]);
        request_.offset.store(randomOffset_(random_));
        request_.arms.store(arms);
        request_.pending.store(true, std::memory_order_release);
        while (request_.pending.load(std::memory_order_acquire)) pause();
    }

    // Answers true once every ear stayed under the level for `quiet` frames,
    // counted from now at the earliest; false when that took `limit` frames.
    bool waitForQuiet(jack_nframes_t quiet, jack_nframes_t limit) const {
        const jack_nframes_t from = listening_.listenedTo.load();
        for (;;) {
            jack_nframes_t loud = from;
            for (std::size_t e = 0; e < listening_.earCount; ++e) {
                const jack_nframes_t last = listening_.ears[e].lastLoud.load();
                if (notBefore(last, loud)) loud = last;
            }
            const jack_nframes_t now = listening_.listenedTo.load();
            if (notBefore(now, loud + quiet)) return true;
            if (notBefore(now, from + limit)) return false;
            pause();
        }
    }

    // Returns once every ear heard the note sent last, or `timeout` frames after it.
    void waitForSound(jack_nframes_t sent, jack_nframes_t timeout) const {
        const std::uint32_t arm = listening_.armed.load();
        for (;;) {
            if (listening_.seen.load(std::memory_order_acquire) == arm) {
                const auto& ears = listening_.ears;
                const bool all =
                    std::all_of(ears.begin(), ears.begin() + listening_.earCount,
                                [](const Ear& ear) { return ear.heardFrame.load() != kUnheard; });
                if (all || notBefore(listening_.listenedTo.load(), sent + timeout)) return;
            }
            pause();
        }
    }

    static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

    jack_client_t* sender_;
    jack_client_t* listener_;
    jack_port_t* midiOut_ = nullptr;
    SendRequest request_;
    Listening listening_;
    std::mt19937 random_{36};
    std::uniform_int_distribution<jack_nframes_t> randomOffset_{0, 1U << 20};
};

void serve(Probe& probe) {
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "ports") {
            probe.listPorts();
        } else if (command == "connect") {
            std::string from;
            std::string to;
            in >> std::ws;
            std::getline(in, from, '\t');
            std::getline(in, to);
            probe.connect(from, to);
        } else if (command == "run") {
            int count = 0;
            int note = 0;
            int velocity = 0;
            float level = 0;
            int quietMs = 0;
            int timeoutMs = 0;
            in >> count >> note >> velocity >> level >> quietMs >> timeoutMs;
            probe.run(count, static_cast<unsigned char>(note), static_cast<unsigned char>(velocity),
                      level, std::chrono::milliseconds(quietMs),
                      std::chrono::milliseconds(timeoutMs));
        } else {
            std::printf("error unknown command %s\n", command.c_str());
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: jack_latency_probe NAME EARS\n");
        return 2;
    }
    try {
        Probe probe(argv[1], static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)));
        std::printf("ready\n");
        std::fflush(stdout);
        serve(probe);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "jack_latency_probe: %s\n", error.what());
        return 1;
    }
    return 0;
}

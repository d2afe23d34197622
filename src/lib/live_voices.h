#pragma once
// Live MIDI hits sounded in the shell: the MIDI thread looks the note up in
// the pads the page last sent and queues their voices; the audio thread
// renders them at its next period. The web view's own sound path adds two
// to four times the latency of a plain audio client, which a drummer feels.
// The page still sees every note (marked as sounded) and lights, records and
// meters it; it sounds only the notes nobody here sounded.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "command_table.h"
#include "midi_inbox.h"
#include "voice_synth.h"

namespace vekko {

struct LivePad {
    std::uint8_t note = 0;
    VoiceRecipe voice;
};

// The page's pads as JSON text: [{"note":36,"hat":null|"chokes"|"rings",
// "layers":[{"kind":"osc","wave":"sine","fromHz":145,"toHz":34,"duration":0.36,
// "level":1,"offset":0} | {"kind":"noise","filter":"highpass","hz":950,...}]}].
// An error text for anything else.
std::variant<std::vector<LivePad>, std::string> parseLivePads(const std::string& text);

class LiveVoices final : public NoteTap {
  public:
    static constexpr std::size_t kQueueCapacity = 256;  // voices; far beyond a period's hits

    // UI thread. An empty list sounds nothing (e.g. while a pad learns its note).
    void setPads(std::vector<LivePad> pads);
    void setParams(const SynthParams& params) noexcept;

    // Set by the audio output while it runs; notes are tapped only then.
    void setRunning(bool running) noexcept { running_.store(running, std::memory_order_release); }
    [[nodiscard]] bool running() const noexcept { return running_.load(std::memory_order_acquire); }

    // MIDI threads. Never waits: a note that meets a pad update in progress is
    // left to the page.
    bool tapNote(const std::uint8_t* bytes, std::size_t length) noexcept override;

    // The audio thread: starts the queued voices and renders `frames` of the mix.
    void render(VoiceSynth& synth, float* out, std::size_t frames) noexcept;

  private:
    struct Trigger {
        VoiceRecipe voice;
        std::uint8_t velocity = 0;
    };
    static constexpr std::size_t kMask = kQueueCapacity - 1;
    static_assert((kQueueCapacity & kMask) == 0, "capacity must be a power of two");

    std::atomic<bool> running_{false};

    // Pads: written by the UI thread, read by MIDI threads; the lock also makes
    // the MIDI threads one producer of the queue.
    std::mutex padsLock_;
    std::vector<LivePad> pads_;

    std::array<Trigger, kQueueCapacity> queue_{};
    std::atomic<std::size_t> head_{0};  // next to start (audio thread)
    std::atomic<std::size_t> tail_{0};  // next free (MIDI threads)

    std::atomic<double> volume_{SynthParams{}.volume};
    std::atomic<double> filterNorm_{SynthParams{}.filterNorm};
    std::atomic<double> filterQ_{SynthParams{}.filterQ};
    std::atomic<double> decayScale_{SynthParams{}.decayScale};
    std::atomic<std::uint64_t> paramsVersion_{1};
    std::uint64_t paramsSeen_ = 0;  // audio thread only
};

// set_live_pads {pads: JSON text} and set_live_sound {volume, filterNorm,
// filterQ, decayScale}; both answer {"native": whether notes sound here}.
void addLiveVoiceCommands(CommandTable& table, LiveVoices& voices);

}  // namespace vekko

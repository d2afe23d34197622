#pragma once
// The page's drum voices rendered in the shell, for live hits sounded by a
// JACK client: the same layers, envelopes, hi-hat choke and master chain as
// the page's Web Audio graph (page/js/audio-engine.js), computed sample for
// sample as page/js/loop-mixer.js does. Everything is allocated by the
// constructor; trigger, setParams and render neither allocate, lock nor throw.
// One thread (the audio thread) makes every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vekko {

enum class Wave : std::uint8_t { Sine, Square, Sawtooth, Triangle };
enum class NoiseFilter : std::uint8_t { Lowpass, Highpass, Bandpass };
enum class HatRole : std::uint8_t { None, Chokes, Rings };

// One row of a recipe, as audio-engine.js osc() and noise() make them.
struct VoiceLayer {
    bool noise = false;
    Wave wave = Wave::Sine;                      // oscillator layers
    NoiseFilter filter = NoiseFilter::Highpass;  // noise layers
    double fromHz = 0, toHz = 0;                 // oscillator sweep
    double hz = 0;                               // noise filter frequency
    double duration = 0;                         // s, before the decay scale
    double level = 0;
    double offset = 0;  // s after the hit
};

struct VoiceRecipe {
    static constexpr std::size_t kMaxLayers = 4;
    std::array<VoiceLayer, kMaxLayers> layers{};
    std::uint8_t layerCount = 0;
    HatRole hat = HatRole::None;
};

// The page's master settings.
struct SynthParams {
    double volume = 0.85;     // masterVolume / 100
    double filterNorm = 1.0;  // 0..1 → 200 * 100^n Hz, rounded (AudioEngine.filterHzFromNorm)
    double filterQ = 0.8;     // master lowpass Q in dB, as a Web Audio lowpass takes it
    double decayScale = 1.0;  // multiplies every layer's duration
};

class VoiceSynth {
  public:
    static constexpr std::size_t kMaxLayers = 96;  // layers sounding at once; the oldest gives way

    VoiceSynth(double sampleRate, std::uint32_t noiseSeed);

    // Glides the master filter and level to the new values (time constant
    // 0.015 s) from where they are; the decay scale applies to later hits. The
    // first call before any render sets the values at once.
    void setParams(const SynthParams& params) noexcept;

    // Starts a hit `frameOffset` frames into the next render(). Hits of one
    // period come in time order, as the hi-hat choke assumes.
    void trigger(const VoiceRecipe& voice, int velocity, std::uint32_t frameOffset) noexcept;

    // Writes (does not add) the mono master mix.
    void render(float* out, std::size_t frames) noexcept;

    [[nodiscard]] double sampleRate() const noexcept { return rate_; }

  private:
    static constexpr std::size_t kBlock = 128;  // frames mixed at a time
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    struct Layer {
        bool active = false;
        bool noise = false;
        Wave wave = Wave::Sine;
        std::uint64_t serial = 0;      // trigger order; names the layer for the choke
        std::uint64_t firstFrame = 0;  // absolute frame it sounds from
        double lead = 0;               // frames its first frame lies after its exact start
        double stopTime = 0;           // exact stop, absolute frames (the choke compares)
        std::uint64_t stopFrame = 0;   // first frame its source is silent

        // Level: constant + g, g multiplied by factor each frame.
        double constant = 0, g = 0, factor = 1;
        std::uint64_t decayEndFrame = kNever;  // where the level reaches its floor
        std::uint64_t chokeFrame = kNever;

        // Oscillator: phase in cycles, step in cycles a frame, table position
        // (see tablePosition) moving with the pitch.
        double phase = 0, step = 0, stepFactor = 1, table = 0, tableStep = 0;
        double endStep = 0, endTable = 0;
        std::uint64_t rampLeft = 0;  // frames of the pitch sweep still to come

        // Noise: the biquad and where its input ends.
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        std::uint64_t inputEndFrame = 0;
    };

    // Master chain value gliding towards a target.
    struct Glide {
        double value = 0, target = 0;
    };

    void startLayer(Layer& slot, const VoiceLayer& layer, double level, std::uint64_t hitFrame,
                    std::uint64_t serial) const noexcept;
    [[nodiscard]] std::size_t freeSlot() const noexcept;
    void choke(std::uint64_t frame) noexcept;
    void fillLevels(Layer& layer, std::uint64_t blockStart, std::size_t begin,
                    std::size_t end) noexcept;
    template <bool Sine>
    void renderOscillator(Layer& layer, std::size_t begin, std::size_t end) noexcept;
    void renderNoise(Layer& layer, std::uint64_t blockStart, std::size_t begin,
                     std::size_t end) noexcept;
    void renderMaster(float* out, std::size_t frames) noexcept;
    void updateMasterFilter() noexcept;
    [[nodiscard]] double tablePosition(double step) const noexcept;

    double rate_;
    std::vector<float> noise_;  // the buffer, then one silent sample
    std::size_t noiseFrames_;
    const float* tables_;  // shared band-limited waves (see voice_synth.cpp)
    const float* sine_;    // one shared cycle of sine

    std::array<Layer, kMaxLayers> layers_{};
    std::uint64_t now_ = 0;  // absolute frame of the next render's first frame
    std::uint64_t serials_ = 0;
    bool rendered_ = false;
    // The ringing open hat: its noise layer's slot and serial.
    std::size_t ringSlot_ = 0;
    std::uint64_t ringSerial_ = 0;

    double decayScale_ = 1.0;
    Glide masterHz_, masterQ_, masterGain_;
    bool masterGliding_ = false;
    double glideFactor_;  // one frame of the glide
    double chokeFactor_;  // one frame of the choke
    double fb0_ = 1, fb1_ = 0, fb2_ = 0, fa1_ = 0, fa2_ = 0;
    double fx1_ = 0, fx2_ = 0, fy1_ = 0, fy2_ = 0;

    std::array<double, kBlock> mix_{};
    std::array<double, kBlock> levels_{};
};

}  // namespace vekko

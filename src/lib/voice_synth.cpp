#include "voice_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vekko {
namespace {

// Constants of page/js/audio-engine.js and VOICE_ENVELOPE (page/js/constants.js).
constexpr double kEnvelopeFloor = 0.001;
constexpr double kChokeFloor = 0.0001;
constexpr double kChokeTimeConstant = 0.004;  // s
constexpr double kChokeStopDelay = 0.03;      // s
constexpr double kStopMargin = 0.02;          // s after the level ramp ends
constexpr double kPitchRampShare = 0.65;      // of the scaled duration
constexpr double kMinOscHz = 20.0;
constexpr double kGlideTimeConstant = 0.015;  // s
constexpr double kNoiseSeconds = 0.8;
constexpr double kNoiseQ = 1.0;  // the noise filters keep the node's default Q
constexpr double kMinVelocityGain = 0.15;

// Past these a layer is a mistake, not a drum; they keep frame counts in range.
constexpr double kMaxSeconds = 3600.0;
// A stopped noise layer's filter rings on for at most this many frames.
constexpr std::uint64_t kRingFrames = 1024;
// Master filter coefficients follow a glide in steps of this many frames.
constexpr std::size_t kGlideStep = 32;

// Band-limited waves: one table per sixth of an octave of partial count, from
// kMaxPartials down to the fundamental alone, then two silent ones. A pitch reads
// the two tables just under its limit of partials below Nyquist, blended by
// where it lies between them, so no partial ever folds back.
constexpr std::size_t kTableSize = 4096;              // samples a cycle, power of two
constexpr std::size_t kTableStride = kTableSize + 1;  // a copy of the first sample closes each
constexpr double kMaxPartials = kTableSize / 2.0;
constexpr int kTablesPerOctave = 6;
constexpr int kTables = 11 * kTablesPerOctave + 1;  // log2(kMaxPartials) octaves
constexpr std::size_t kWaveStride = (kTables + 2) * kTableStride;
constexpr std::size_t kSineSize = 8192;

struct Coefficients {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The Fourier sine terms Web Audio defines its oscillator types by (the
// page's builtInTerm).
double builtInTerm(Wave wave, std::size_t k) {
    const double pk = std::numbers::pi * static_cast<double>(k);
    switch (wave) {
        case Wave::Square:
            return k % 2 == 1 ? 4 / pk : 0;
        case Wave::Sawtooth:
            return (k % 2 == 1 ? 2 : -2) / pk;
        case Wave::Triangle:
            return 8 * std::sin(pk / 2) / (pk * pk);
        case Wave::Sine:
            break;
    }
    return k == 1 ? 1 : 0;
}

std::size_t partialsOf(int table) {
    const double count = std::floor(kMaxPartials * std::exp2(-table / double{kTablesPerOctave}));
    // The top partial of the largest table would sit on the table's own Nyquist.
    return std::min(static_cast<std::size_t>(count), kTableSize / 2 - 1);
}

// Each wave's tables, built from the fewest partials up, each table adding
// its own to the last. Normalised to a peak of 1 over the fullest table, as
// Web Audio normalises a periodic wave.
std::vector<float> buildTables() {
    std::vector<double> sine(kTableSize);
    for (std::size_t n = 0; n < kTableSize; ++n) {
        sine[n] = std::sin(2 * std::numbers::pi * static_cast<double>(n) / kTableSize);
    }
    std::vector<float> tables(3 * kWaveStride, 0.0F);
    std::vector<double> sum(kTableSize);
    for (const Wave wave : {Wave::Square, Wave::Sawtooth, Wave::Triangle}) {
        float* const base = tables.data() + (static_cast<std::size_t>(wave) - 1) * kWaveStride;
        std::fill(sum.begin(), sum.end(), 0.0);
        std::vector<std::vector<double>> built(kTables);
        std::size_t partials = 0;
        for (int t = kTables - 1; t >= 0; --t) {
            for (const std::size_t limit = partialsOf(t); partials < limit;) {
                ++partials;
                const double term = builtInTerm(wave, partials);
                if (term == 0) continue;
                for (std::size_t n = 0; n < kTableSize; ++n) {
                    sum[n] += term * sine[(partials * n) & (kTableSize - 1)];
                }
            }
            built[t] = sum;
        }
        double peak = 0;
        for (const double v : built[0]) peak = std::max(peak, std::abs(v));
        for (int t = 0; t < kTables; ++t) {
            float* const table = base + t * kTableStride;
            for (std::size_t n = 0; n < kTableSize; ++n) {
                table[n] = static_cast<float>(built[t][n] / peak);
            }
            table[kTableSize] = table[0];
        }
    }
    return tables;
}

// Made once and shared: they do not depend on the sample rate. Never freed:
// an audio thread may still be rendering while the process exits.
const float* bandLimitedTables() {
    static const auto* tables = new std::vector<float>(buildTables());
    return tables->data();
}

const float* sineTable() {
    static const auto* table = new std::vector<float>([] {
        std::vector<float> t(kSineSize + 1);
        for (std::size_t n = 0; n <= kSineSize; ++n) {
            t[n] = static_cast<float>(
                std::sin(2 * std::numbers::pi * static_cast<double>(n) / kSineSize));
        }
        return t;
    }());
    return table->data();
}

// A Web Audio biquad's normalised coefficients (the page's
// LoopMixer.biquadCoefficients): lowpass and highpass take Q in dB, bandpass
// as a ratio. At 0 Hz and at Nyquist the filters pass all or nothing, as the
// nodes do, instead of the formula's unstable edge.
Coefficients biquad(NoiseFilter type, double hz, double q, double rate) {
    const double nyquist = rate / 2;
    const bool passAll = type == NoiseFilter::Lowpass    ? hz >= nyquist
                         : type == NoiseFilter::Highpass ? hz <= 0
                                                         : q <= 0 && hz > 0 && hz < nyquist;
    if (passAll) return {1, 0, 0, 0, 0};
    if (hz <= 0 || hz >= nyquist) return {};
    const double w0 = 2 * std::numbers::pi * hz / rate;
    const double cos = std::cos(w0);
    const double sin = std::sin(w0);
    double alpha = 0;
    double b0 = 0, b1 = 0, b2 = 0;
    if (type == NoiseFilter::Bandpass) {
        alpha = sin / (2 * q);
        b0 = alpha;
        b2 = -alpha;
    } else {
        alpha = sin / (2 * std::pow(10.0, q / 20));
        const bool low = type == NoiseFilter::Lowpass;
        b0 = low ? (1 - cos) / 2 : (1 + cos) / 2;
        b1 = low ? 2 * b0 : -2 * b0;
        b2 = b0;
    }
    const double a0 = 1 + alpha;
    return {b0 / a0, b1 / a0, b2 / a0, -2 * cos / a0, (1 - alpha) / a0};
}

// The frame an event `exact` frames after a whole frame starts on: engines
// place a time on the nearest 1/1024 frame, then on the next whole frame
// (LoopMixer.startFrame).
std::uint64_t framesUntil(double exact) {
    return static_cast<std::uint64_t>(std::ceil(std::round(exact * 1024) / 1024));
}

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

double seconds(double value) { return std::clamp(finiteOr(value, 0.0), 0.0, kMaxSeconds); }

double filterHzFromNorm(double norm) {
    return std::round(200 * std::pow(100.0, std::clamp(norm, 0.0, 1.0)));
}

// A tail this small is silence long before it turns subnormal, where
// arithmetic costs many times over.
double flushTiny(double y) { return y < 1e-30 && y > -1e-30 ? 0 : y; }

}  // namespace

VoiceSynth::VoiceSynth(double sampleRate, std::uint32_t noiseSeed)
    // A rate no audio system reports must not divide anything below.
    : rate_(sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 48000.0),
      noiseFrames_(static_cast<std::size_t>(std::floor(rate_ * kNoiseSeconds))),
      tables_(bandLimitedTables()),
      sine_(sineTable()),
      glideFactor_(std::exp(-1 / (kGlideTimeConstant * rate_))),
      chokeFactor_(std::exp(-1 / (kChokeTimeConstant * rate_))) {
    // White noise in [-1, 1) from a xorshift generator; the seed is mixed first
    // so that 0 and small seeds make noise too.
    noise_.assign(noiseFrames_ + 1, 0.0F);
    std::uint32_t state = noiseSeed * 2654435761U ^ 0x9E3779B9U;
    if (state == 0) state = 1;
    for (std::size_t i = 0; i < noiseFrames_; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        noise_[i] = static_cast<float>((state >> 8) * 0x1p-23 - 1.0);
    }
    const SynthParams defaults;
    masterHz_ = {filterHzFromNorm(defaults.filterNorm), filterHzFromNorm(defaults.filterNorm)};
    masterQ_ = {defaults.filterQ, defaults.filterQ};
    masterGain_ = {defaults.volume, defaults.volume};
    updateMasterFilter();
}

void VoiceSynth::setParams(const SynthParams& params) noexcept {
    if (std::isfinite(params.decayScale) && params.decayScale >= 0) {
        decayScale_ = params.decayScale;
    }
    if (std::isfinite(params.filterNorm)) masterHz_.target = filterHzFromNorm(params.filterNorm);
    if (std::isfinite(params.filterQ)) masterQ_.target = params.filterQ;
    if (std::isfinite(params.volume)) masterGain_.target = params.volume;
    if (rendered_) {
        masterGliding_ = true;
        return;
    }
    masterHz_.value = masterHz_.target;
    masterQ_.value = masterQ_.target;
    masterGain_.value = masterGain_.target;
    updateMasterFilter();
}

void VoiceSynth::trigger(const VoiceRecipe& voice, int velocity,
                         std::uint32_t frameOffset) noexcept {
    const std::uint64_t hit = now_ + frameOffset;
    const double gain = std::clamp(velocity / 127.0, kMinVelocityGain, 1.0);
    // Every hat cuts the ringing open hat; an open hat then rings itself.
    if (voice.hat != HatRole::None) choke(hit);
    std::size_t ringSlot = 0;
    std::uint64_t ringSerial = 0;
    const std::size_t count = std::min<std::size_t>(voice.layerCount, VoiceRecipe::kMaxLayers);
    for (std::size_t i = 0; i < count; ++i) {
        const VoiceLayer& layer = voice.layers[i];
        const std::size_t slot = freeSlot();
        startLayer(layers_[slot], layer, gain * finiteOr(layer.level, 0.0), hit, ++serials_);
        if (layer.noise) {
            ringSlot = slot;
            ringSerial = serials_;
        }
    }
    if (voice.hat == HatRole::Rings) {
        ringSlot_ = ringSlot;
        ringSerial_ = ringSerial;
    }
}

// A free slot, else the one whose layer started first.
std::size_t VoiceSynth::freeSlot() const noexcept {
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < kMaxLayers; ++i) {
        const Layer& layer = layers_[i];
        if (!layer.active) return i;
        const Layer& best = layers_[oldest];
        if (layer.firstFrame < best.firstFrame ||
            (layer.firstFrame == best.firstFrame && layer.serial < best.serial)) {
            oldest = i;
        }
    }
    return oldest;
}

// The ringing open hat, if it still sounds, holds its level at `frame` and
// falls from there; its source stops shortly after (AudioEngine.chokeVoice).
void VoiceSynth::choke(std::uint64_t frame) noexcept {
    if (ringSerial_ == 0) return;
    Layer& layer = layers_[ringSlot_];
    const bool same = layer.active && layer.serial == ringSerial_;
    ringSerial_ = 0;
    if (!same || static_cast<double>(frame) >= layer.stopTime) return;
    if (frame < layer.firstFrame) {
        // Cut before it began: stopped before its start, the source never plays.
        layer.active = false;
        return;
    }
    layer.chokeFrame = frame;
    layer.stopTime = static_cast<double>(frame) + kChokeStopDelay * rate_;
    layer.stopFrame = frame + framesUntil(kChokeStopDelay * rate_);
    layer.inputEndFrame = std::min(layer.stopFrame, layer.firstFrame + noiseFrames_);
}

void VoiceSynth::startLayer(Layer& slot, const VoiceLayer& layer, double level,
                            std::uint64_t hitFrame, std::uint64_t serial) const noexcept {
    const double dur = seconds(layer.duration * decayScale_) * rate_;  // frames
    const double offset = seconds(layer.offset) * rate_;
    const std::uint64_t firstFrame = hitFrame + framesUntil(offset);
    // Frames from the exact start to the first frame (a hair below 0 when the
    // start rounds down onto it).
    const double lead = static_cast<double>(firstFrame - hitFrame) - offset;
    const double stop = offset + dur + kStopMargin * rate_;

    Layer l;
    l.active = true;
    l.noise = layer.noise;
    l.wave = layer.wave;
    l.serial = serial;
    l.firstFrame = firstFrame;
    l.lead = lead;
    l.stopTime = static_cast<double>(hitFrame) + stop;
    l.stopFrame = hitFrame + framesUntil(stop);
    l.decayEndFrame = hitFrame + framesUntil(offset + dur);

    // The level falls from `level` exponentially to the floor at the end of the
    // scaled duration. Web Audio holds a ramp from a level of 0 (or below) at
    // that level until the ramp's end instead.
    if (level > 0 && dur > 0) {
        const double ratio = kEnvelopeFloor / level;
        l.factor = std::pow(ratio, 1 / dur);
        l.g = level * std::pow(ratio, lead / dur);
    } else {
        l.g = level;
    }

    if (layer.noise) {
        const Coefficients c = biquad(layer.filter, finiteOr(layer.hz, 0.0), kNoiseQ, rate_);
        l.b0 = c.b0;
        l.b1 = c.b1;
        l.b2 = c.b2;
        l.a1 = c.a1;
        l.a2 = c.a2;
        l.inputEndFrame = std::min(l.stopFrame, firstFrame + noiseFrames_);
    } else {
        // The pitch sweeps exponentially from fromHz to toHz (20 Hz at least)
        // over the first 65 % of the scaled duration, then holds.
        const double from = finiteOr(layer.fromHz, 0.0) / rate_;
        const double to = std::max(kMinOscHz, finiteOr(layer.toHz, kMinOscHz)) / rate_;
        const double ramp = kPitchRampShare * dur;
        l.rampLeft = hitFrame + framesUntil(offset + ramp) - firstFrame;
        l.endStep = to;
        l.endTable = tablePosition(to);
        if (from > 0 && ramp > 0) {
            l.stepFactor = std::pow(to / from, 1 / ramp);
            l.step = from * std::pow(to / from, lead / ramp);
            l.tableStep = kTablesPerOctave * std::log2(to / from) / ramp;
        } else {
            l.step = from;
        }
        l.table = tablePosition(l.step);
        if (l.rampLeft == 0) {
            l.step = l.endStep;
            l.table = l.endTable;
        }
    }
    slot = l;
}

// Where a pitch of `step` cycles a frame reads the band-limited tables:
// kTablesPerOctave × log2 of its partial count under Nyquist, counted down
// from kMaxPartials.
double VoiceSynth::tablePosition(double step) const noexcept {
    const double size = std::abs(step);
    if (size <= 0) return -2.0;
    return std::clamp(kTablesPerOctave * std::log2(2 * kMaxPartials * size), -2.0,
                      static_cast<double>(kTables) + 1);
}

// The layer's level for block frames begin..end into levels_, the block
// starting at absolute frame `blockStart`.
void VoiceSynth::fillLevels(Layer& layer, std::uint64_t blockStart, std::size_t begin,
                            std::size_t end) noexcept {
    double g = layer.g;
    for (std::size_t i = begin; i < end;) {
        const std::uint64_t n = blockStart + i;
        if (n >= layer.decayEndFrame) {
            layer.constant = kEnvelopeFloor;
            g = 0;
            layer.factor = 1;
            layer.decayEndFrame = kNever;
        }
        if (n >= layer.chokeFrame) {
            const double held = layer.constant + g;
            layer.constant = kChokeFloor;
            g = held - kChokeFloor;
            layer.factor = chokeFactor_;
            layer.chokeFrame = kNever;
            layer.decayEndFrame = kNever;
        }
        const std::uint64_t next = std::min(layer.decayEndFrame, layer.chokeFrame);
        const std::size_t stretchEnd =
            next - n < end - i ? i + static_cast<std::size_t>(next - n) : end;
        const double constant = layer.constant;
        const double factor = layer.factor;
        for (; i < stretchEnd; ++i) {
            levels_[i] = constant + g;
            g *= factor;
        }
    }
    layer.g = g;
}

// Phase starts at 0 on the first frame and moves on by each frame's pitch.
template <bool Sine>
void VoiceSynth::renderOscillator(Layer& layer, std::size_t begin, std::size_t end) noexcept {
    const float* const sine = sine_;
    const float* const tables =
        Sine ? nullptr : tables_ + (static_cast<std::size_t>(layer.wave) - 1) * kWaveStride;
    double phase = layer.phase;
    double step = layer.step;
    double table = layer.table;
    std::uint64_t rampLeft = layer.rampLeft;
    const double stepFactor = layer.stepFactor;
    const double tableStep = layer.tableStep;
    for (std::size_t i = begin; i < end; ++i) {
        double value = 0;
        if constexpr (Sine) {
            const double pos = phase * kSineSize;
            const auto at = static_cast<int>(pos);
            const double frac = pos - static_cast<double>(at);
            value = sine[at] + frac * (sine[at + 1] - sine[at]);
        } else {
            // The two tables just under the pitch's partial limit.
            const double under = std::clamp(table + 1, 0.0, static_cast<double>(kTables));
            const auto first = static_cast<std::size_t>(under);
            const double blend = under - static_cast<double>(first);
            const float* const a = tables + first * kTableStride;
            const float* const b = a + kTableStride;
            const double pos = phase * kTableSize;
            const auto at = static_cast<int>(pos);
            const double frac = pos - static_cast<double>(at);
            const double va = a[at] + frac * (a[at + 1] - a[at]);
            const double vb = b[at] + frac * (b[at + 1] - b[at]);
            value = va + blend * (vb - va);
        }
        mix_[i] += value * levels_[i];
        // In this order: a hair below 0 plus 1 rounds to 1.
        phase += std::clamp(step, -0.5, 0.5);
        if (phase < 0) phase += 1;
        if (phase >= 1) phase -= 1;
        if (rampLeft > 0) {
            if (--rampLeft == 0) {
                step = layer.endStep;
                table = layer.endTable;
            } else {
                step *= stepFactor;
                table += tableStep;
            }
        }
    }
    layer.phase = phase;
    layer.step = step;
    layer.table = table;
    layer.rampLeft = rampLeft;
}

// The noise buffer from its first sample (read `lead` frames on, as the
// engines interpolate it) through the layer's filter; past the input's end
// the filter rings on.
void VoiceSynth::renderNoise(Layer& layer, std::uint64_t blockStart, std::size_t begin,
                             std::size_t end) noexcept {
    const double b0 = layer.b0, b1 = layer.b1, b2 = layer.b2, a1 = layer.a1, a2 = layer.a2;
    double x1 = layer.x1, x2 = layer.x2, y1 = layer.y1, y2 = layer.y2;
    const double lead = std::clamp(layer.lead, 0.0, 1.0);
    std::size_t split = begin;
    if (layer.inputEndFrame > blockStart + begin) {
        split = static_cast<std::size_t>(
            std::min<std::uint64_t>(layer.inputEndFrame - blockStart, end));
    }
    // j: the buffer sample (one silent sample follows its end).
    auto j = static_cast<std::size_t>(blockStart + begin - layer.firstFrame);
    for (std::size_t i = begin; i < split; ++i, ++j) {
        const double s = noise_[j];
        const double x = s + lead * (noise_[j + 1] - s);
        // The last output's term last: it alone waits on the previous frame.
        const double y = (b0 * x + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        mix_[i] += y * levels_[i];
    }
    for (std::size_t i = split; i < end; ++i) {
        const double y = (b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = 0;
        y2 = y1;
        y1 = y;
        mix_[i] += y * levels_[i];
    }
    layer.x1 = x1;
    layer.x2 = x2;
    layer.y1 = y1;
    layer.y2 = y2;
}

void VoiceSynth::render(float* out, std::size_t frames) noexcept {
    rendered_ = true;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t count = std::min(kBlock, frames - done);
        const std::uint64_t start = now_;
        const std::uint64_t blockEnd = start + count;
        std::fill_n(mix_.begin(), count, 0.0);
        for (Layer& layer : layers_) {
            if (!layer.active || layer.firstFrame >= blockEnd) continue;
            const std::uint64_t last =
                layer.noise ? layer.inputEndFrame + kRingFrames : layer.stopFrame;
            const auto begin = static_cast<std::size_t>(std::max(layer.firstFrame, start) - start);
            const auto end =
                static_cast<std::size_t>(std::max(std::min(last, blockEnd), start) - start);
            if (begin < end) {
                fillLevels(layer, start, begin, end);
                if (layer.noise) {
                    renderNoise(layer, start, begin, end);
                } else if (layer.wave == Wave::Sine) {
                    renderOscillator<true>(layer, begin, end);
                } else {
                    renderOscillator<false>(layer, begin, end);
                }
            }
            // A noise layer ends once its filter's ring has faded.
            const bool rung = layer.noise && blockEnd >= layer.inputEndFrame + 2 &&
                              std::abs(layer.y1) + std::abs(layer.y2) < 1e-12;
            if (blockEnd >= last || rung) layer.active = false;
        }
        renderMaster(out + done, count);
        now_ = blockEnd;
        done += count;
    }
}

// The mix through the master lowpass, then the master level.
void VoiceSynth::renderMaster(float* out, std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        if (masterGliding_ && i % kGlideStep == 0) updateMasterFilter();
        const double x = mix_[i];
        const double y =
            flushTiny(fb0_ * x + fb1_ * fx1_ + fb2_ * fx2_ - fa1_ * fy1_ - fa2_ * fy2_);
        fx2_ = fx1_;
        fx1_ = x;
        fy2_ = fy1_;
        fy1_ = y;
        out[i] = static_cast<float>(y * masterGain_.value);
        if (masterGliding_) {
            for (Glide* glide : {&masterHz_, &masterQ_, &masterGain_}) {
                glide->value = glide->target + (glide->value - glide->target) * glideFactor_;
            }
        }
    }
}

// Recomputes the filter from the glide's values; a glide within a hair of its
// targets ends on them.
void VoiceSynth::updateMasterFilter() noexcept {
    if (masterGliding_ && std::abs(masterHz_.value - masterHz_.target) < 1e-3 &&
        std::abs(masterQ_.value - masterQ_.target) < 1e-6 &&
        std::abs(masterGain_.value - masterGain_.target) < 1e-7) {
        masterGliding_ = false;
        masterHz_.value = masterHz_.target;
        masterQ_.value = masterQ_.target;
        masterGain_.value = masterGain_.target;
    }
    const Coefficients c = biquad(NoiseFilter::Lowpass, masterHz_.value, masterQ_.value, rate_);
    fb0_ = c.b0;
    fb1_ = c.b1;
    fb2_ = c.b2;
    fa1_ = c.a1;
    fa2_ = c.a2;
}

}  // namespace vekko

/*
 * Checks the drum voice synthesizer by rendering hits into buffers and measuring the samples.
 * Recipes of one or more oscillator or noise layers are triggered at frame offsets, play renders
 * them in periods as an audio callback would, and helpers measure level, pitch and single tones.
 * The sine voice is compared with an independent calculation sample by sample, while other tests
 * compare two renders or look at a time window. A trigger's offset counts from the start of the
 * next render, and parameters set before the first render apply at once, whereas later changes of
 * volume and filter glide.
 */
#include "lib/voice_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace vekko {
namespace {

// Frames per second in these tests unless a case names its own rate; the helpers that convert
// between seconds, hertz and frames assume it.
constexpr double kRate = 48000;

// Builds an oscillator layer whose pitch moves from fromHz to toHz. Equal pitches give a steady
// tone. The duration is in seconds and is the time of the decay, not of the pitch sweep, which
// ends earlier.
VoiceLayer oscLayer(Wave wave, double fromHz, double toHz, double duration, double level) {
    VoiceLayer layer;
    layer.wave = wave;
    layer.fromHz = fromHz;
    layer.toHz = toHz;
    layer.duration = duration;
    layer.level = level;
    return layer;
}

// Builds a filtered noise layer. The offset, in seconds, delays this layer against the hit that
// starts it.
VoiceLayer noiseLayer(NoiseFilter filter, double hz, double duration, double level,
                      double offset = 0) {
    VoiceLayer layer;
    layer.noise = true;
    layer.filter = filter;
    layer.hz = hz;
    layer.duration = duration;
    layer.level = level;
    layer.offset = offset;
    return layer;
}

// Packs the layers in order into the recipe's array and counts them. The list must not hold more
// layers than that array. An empty list is useful too: such a hit makes no sound and has only the
// effect of its hat role.
VoiceRecipe recipe(std::initializer_list<VoiceLayer> layers, HatRole hat = HatRole::None) {
    VoiceRecipe voice;
    for (const VoiceLayer& layer : layers) voice.layers[voice.layerCount++] = layer;
    voice.hat = hat;
    return voice;
}

// The page's own recipes the tests play.
const VoiceRecipe kKick = recipe({oscLayer(Wave::Sine, 145, 34, 0.36, 1.0)});
const VoiceRecipe kOpenHat =
    recipe({noiseLayer(NoiseFilter::Highpass, 6200, 0.28, 0.55)}, HatRole::Rings);
const VoiceRecipe kClosedHat =
    recipe({noiseLayer(NoiseFilter::Highpass, 6800, 0.06, 0.55)}, HatRole::Chokes);
// The second burst starts 15 ms after the first, which is 720 frames at 48 kHz.
const VoiceRecipe kClap = recipe({noiseLayer(NoiseFilter::Bandpass, 2100, 0.14, 0.9),
                                  noiseLayer(NoiseFilter::Bandpass, 2100, 0.12, 0.6, 0.015)});

// Renders in blocks of `period` frames, with a shorter last block when the length is no multiple.
// Calling it again continues the same synth where the previous call stopped, which the tests use
// to change parameters in mid-sound.
std::vector<float> play(VoiceSynth& synth, std::size_t frames, std::size_t period = 256) {
    std::vector<float> out(frames);
    for (std::size_t done = 0; done < frames; done += period) {
        synth.render(out.data() + done, std::min(period, frames - done));
    }
    return out;
}

// Drops any fraction of a frame, so at(0.05) is frame 2400.
std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// The first frame where two renders differ, or their length.
std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // With both ends given, the comparison stops at the shorter render and can't run past it.
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
}

// Root mean square over [begin, end). The window must not be empty, since its length is the
// divisor.
double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

// Mean frequency from the first to the last rising zero crossing in the window.
double risingHz(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double first = -1, last = -1;
    // Starts at -1 because the first crossing only opens the measurement; each further one
    // completes a cycle.
    int cycles = -1;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Places the crossing between two samples by a straight line: from -0.25 to 0.75 it
            // lies a quarter of a frame after the earlier sample. Whole-frame times would be too
            // coarse for the narrow pitch limits.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    }
    // Fewer than two crossings span no full cycle, so the result is 0 instead of a division by
    // zero.
    return cycles > 0 ? cycles * kRate / (last - first) : 0;
}

// Amplitude of the `hz` component over a Hann-windowed stretch (Goertzel).
double toneAmplitude(const std::vector<float>& x, std::size_t begin, std::size_t count, double hz) {
    // The recursion needs this one coefficient per frequency, so any pitch can be probed, not just
    // those on a transform's bins.
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (std::size_t n = 0; n < count; ++n) {
        // The window fades both ends to zero, which keeps a strong tone from leaking into distant
        // frequencies and hiding weak ones. It needs at least two frames because it divides by
        // count - 1.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                              static_cast<double>(count - 1));
        windowSum += w;
        const double s = w * x[begin + n] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A leaves about A / 2 times the window's sum, which this scaling undoes.
    // The clamp keeps a tiny negative rounding error out of the square root.
    return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

// A sine voice as the page's graph computes it, term by term from the Web
// Audio formulas: exponential level and pitch ramps, phase from 0 summed frame
// by frame, the master lowpass (Q in dB), then the master level.
struct SineReference {
    double fromHz, toHz, duration, level;
    int velocity;
    std::uint32_t hitFrame;
    SynthParams params;

    [[nodiscard]] std::vector<double> render(std::size_t frames) const {
        // Velocity scales the level linearly but never below 0.15: 64 gives about 0.504, and 0
        // gives 0.15.
        const double peak = level * std::clamp(velocity / 127.0, 0.15, 1.0);
        // Times are held in frames from here on. For the kick at a decay scale of 1, the decay
        // takes 0.36 × 48000 = 17280 frames and the pitch ramp 65 % of that, 11232.
        const double dur = duration * params.decayScale * kRate;
        const double ramp = 0.65 * dur;
        // The factor by which the pitch changes from one frame to the next. The two pitches must
        // differ, because the sum below divides by q - 1.
        const double q = std::pow(toHz / fromHz, 1 / ramp);
        // Rounds up to the first frame at or after the given time. Subtracting 1e-9 keeps a
        // product that should be whole, but came out a hair above, from moving on by one frame.
        const auto decayEnd = static_cast<std::size_t>(std::ceil(dur - 1e-9));
        const auto rampEnd = static_cast<std::size_t>(std::ceil(ramp - 1e-9));
        const auto stop = static_cast<std::size_t>(std::ceil(dur + 0.02 * kRate - 1e-9));
        const auto phaseAt = [&](std::size_t k) {  // cycles before frame k
            const std::size_t swept = std::min(k, rampEnd);
            // The closed form of a geometric series: the sum of fromHz × q^j / kRate over the
            // swept frames. Frames after the ramp each add the constant toHz / kRate.
            const double sweep = fromHz / kRate * (std::pow(q, swept) - 1) / (q - 1);
            return sweep + static_cast<double>(k - swept) * toHz / kRate;
        };
        std::vector<double> raw(frames, 0.0);
        for (std::size_t k = 0; k < stop && hitFrame + k < frames; ++k) {
            // The level falls exponentially from the peak to 0.001 and then stays there for the
            // last 20 ms until the stop. Halfway through the decay, a peak of 1 has come down to
            // about 0.032.
            const double gain =
                k < decayEnd ? peak * std::pow(0.001 / peak, static_cast<double>(k) / dur) : 0.001;
            raw[hitFrame + k] = gain * std::sin(2 * std::numbers::pi * phaseAt(k));
        }
        // The 0 to 1 setting covers 200 Hz to 20 kHz on a logarithmic scale, so 0.5 means 2000 Hz
        // and 0.4 means 1262 Hz after rounding.
        const double hz = std::round(200 * std::pow(100.0, params.filterNorm));
        const double w0 = 2 * std::numbers::pi * hz / kRate;
        const double alpha = std::sin(w0) / (2 * std::pow(10.0, params.filterQ / 20));
        const double a0 = 1 + alpha;
        // All coefficients are divided by a0 here, so the loop below needs no further scaling.
        const double b0 = (1 - std::cos(w0)) / 2 / a0, b1 = 2 * b0, b2 = b0;
        const double a1 = -2 * std::cos(w0) / a0, a2 = (1 - alpha) / a0;
        std::vector<double> out(frames);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        // The filter runs over the whole buffer and not just the voice's frames, so its ringing
        // after the stop is part of the expected signal.
        for (std::size_t n = 0; n < frames; ++n) {
            const double y = b0 * raw[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = raw[n];
            y2 = y1;
            y1 = y;
            out[n] = y * params.volume;
        }
        return out;
    }
};

TEST(VoiceSynth, SineVoiceFollowsTheWebAudioFormulas) {
    struct Case {
        const char* name;
        int velocity;
        std::uint32_t hitFrame;
        SynthParams params;
    };
    // The parameters are given by position: volume, filter position, filter Q in dB, and decay
    // scale. The offsets 300 and 1000 lie beyond the first 256-frame period, so those hits also
    // test waiting across periods.
    const Case cases[] = {
        {"full velocity, filter open", 127, 0, {0.85, 1.0, 0.8, 1.0}},
        {"velocity 64, late in the period", 64, 37, {0.85, 1.0, 0.8, 1.0}},
        {"velocity 0 plays at the 0.15 floor", 0, 0, {0.85, 1.0, 0.8, 1.0}},
        {"short decay, dark resonant filter", 100, 300, {0.5, 0.4, 6.0, 0.5}},
        {"long decay, full volume", 127, 1000, {1.0, 1.0, 0.8, 2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSynth synth(kRate, 1);
        synth.setParams(c.params);
        synth.trigger(kKick, c.velocity, c.hitFrame);
        // The longest case needs 1000 frames plus 0.74 s, about 0.76 s in all, so every voice ends
        // inside the buffer.
        const auto frames = static_cast<std::size_t>(0.9 * kRate);
        const std::vector<float> heard = play(synth, frames);
        const SineReference reference{145, 34, 0.36, 1.0, c.velocity, c.hitFrame, c.params};
        const std::vector<double> expected = reference.render(frames);
        double worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t n = 0; n < frames; ++n) {
            // Keeps the largest deviation and its first frame, so a failure gives one useful
            // message instead of thousands.
            if (std::abs(heard[n] - expected[n]) > worst) {
                worst = std::abs(heard[n] - expected[n]);
                worstAt = n;
            }
        }
        EXPECT_LT(worst, 2e-6) << "at frame " << worstAt;
        EXPECT_EQ(heard[c.hitFrame], 0.0F);  // the phase starts at 0
    }
}

TEST(VoiceSynth, EveryWaveSweepsFromItsStartPitchToItsEndPitch) {
    for (const Wave wave : {Wave::Sine, Wave::Square, Wave::Sawtooth, Wave::Triangle}) {
        SCOPED_TRACE(static_cast<int>(wave));
        VoiceSynth synth(kRate, 1);
        // The pitch reaches 34 Hz at 65 % of 0.36 s and holds there.
        synth.trigger(recipe({oscLayer(wave, 145, 34, 0.36, 1.0)}), 127, 0);
        const std::vector<float> out = play(synth, at(0.4));
        // The first 30 ms sweep from 145 Hz to 120 Hz.
        const double early = risingHz(out, 0, at(0.03));
        EXPECT_GT(early, 120);
        EXPECT_LT(early, 145);
        // The window opens just after the ramp ends at 0.234 s and closes before the layer stops
        // at 0.38 s, leaving about four cycles at the final pitch.
        EXPECT_NEAR(risingHz(out, at(0.24), at(0.37)), 34, 0.5);
    }
}

// The waves as their Fourier series converge to, at phase p in [0, 1).
double idealWave(Wave wave, double p) {
    switch (wave) {
        case Wave::Square:
            return p < 0.5 ? 1 : -1;
        case Wave::Sawtooth:
            return p < 0.5 ? 2 * p : 2 * p - 2;
        case Wave::Triangle:
            return p < 0.25 ? 4 * p : p < 0.75 ? 2 - 4 * p : 4 * p - 4;
        case Wave::Sine:
            break;
    }
    return std::sin(2 * std::numbers::pi * p);
}

// A low pitch keeps nearly every partial and so the wave's shape; at a high
// one, far below it lie only partials folded back past Nyquist (the pitch is
// no divisor of the rate, so those fall between the harmonics).
TEST(VoiceSynth, WavesHaveTheirShapeAndHarmonicsAndNothingFoldedBack) {
    struct Case {
        Wave wave;
        double second, third;  // harmonics' amplitudes over the fundamental's
    };
    // Amplitudes carry no sign, so the triangle's third harmonic is listed as 1/9 although it has
    // the opposite sign in the series.
    const Case cases[] = {
        {Wave::Sine, 0, 0},
        {Wave::Square, 0, 1.0 / 3},
        {Wave::Sawtooth, 1.0 / 2, 1.0 / 3},
        {Wave::Triangle, 0, 1.0 / 9},
    };
    constexpr double kLowHz = 100;
    // Partials beyond 24 kHz would fold back to audible pitches: the 24th lies at 47400 Hz and
    // would appear at 600 Hz, inside the range searched below.
    constexpr double kHighHz = 1975;
    constexpr std::size_t kWindow = 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.wave));
        VoiceSynth low(kRate, 1);
        // A decay of 20 s keeps the level almost level over the window: 8192 frames take 0.17 s,
        // in which it drops by about 6 %.
        low.trigger(recipe({oscLayer(c.wave, kLowHz, kLowHz, 20, 1.0)}), 127, 0);
        const std::vector<float> shape = play(low, kWindow);
        double dot = 0, heard = 0, ideal = 0;
        for (std::size_t n = 0; n < kWindow; ++n) {
            const double phase = std::fmod(static_cast<double>(n) * kLowHz / kRate, 1.0);
            const double v = idealWave(c.wave, phase);
            dot += v * shape[n];
            heard += double{shape[n]} * shape[n];
            ideal += v * v;
        }
        // The normalized product of the two signals is 1 for equal shapes whatever their loudness,
        // so volume and velocity don't matter here.
        EXPECT_GT(dot / std::sqrt(heard * ideal), 0.99);

        VoiceSynth high(kRate, 1);
        high.trigger(recipe({oscLayer(c.wave, kHighHz, kHighHz, 20, 1.0)}), 127, 0);
        // The first 1000 frames are rendered but left out of the measurements, so that the start
        // of the tone does not blur them.
        const std::vector<float> out = play(high, 1000 + kWindow);
        const double fundamental = toneAmplitude(out, 1000, kWindow, kHighHz);
        // Makes sure there is a real tone before its amplitude is used as a divisor.
        EXPECT_GT(fundamental, 0.3);
        EXPECT_NEAR(toneAmplitude(out, 1000, kWindow, 2 * kHighHz) / fundamental, c.second, 0.005);
        EXPECT_NEAR(toneAmplitude(out, 1000, kWindow, 3 * kHighHz) / fundamental, c.third, 0.005);
        double folded = 0;
        // The scan ends 175 Hz below the tone, far enough for the window's main lobe around the
        // fundamental not to be taken for a folded partial.
        for (double hz = 50; hz < 1800; hz += 5) {
            folded = std::max(folded, toneAmplitude(out, 1000, kWindow, hz));
        }
        EXPECT_LT(folded / fundamental, 1e-4);  // -80 dB
    }
}

TEST(VoiceSynth, DecayScaleLengthensLaterHitsAndEachEndsInSilence) {
    const VoiceRecipe tone = recipe({oscLayer(Wave::Sine, 1000, 1000, 0.2, 1.0)});
    // Where the level falls below -54 dB (0.9 of the decay) and the last
    // sound: the layer stops 20 ms after its decay.
    const auto lastAbove = [](const std::vector<float>& x, double level) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::abs(x[i]) > level) last = i;
        }
        return static_cast<double>(last) / kRate;
    };
    VoiceSynth synth(kRate, 1);
    synth.trigger(tone, 127, 0);
    synth.setParams({0.85, 1.0, 0.8, 2.0});  // not for the hit already started
    // Half a second outlasts the first hit, which ends at 0.22 s, so the second one starts from
    // silence and is measured alone.
    const std::vector<float> first = play(synth, at(0.5));
    synth.trigger(tone, 127, 0);
    const std::vector<float> second = play(synth, at(0.9));
    for (const auto& [out, decay] : {std::pair{&first, 0.2}, std::pair{&second, 0.4}}) {
        SCOPED_TRACE(decay);
        // The decay ends at 0.001 of the peak, or -60 dB, so after 0.9 of it the level is at -54
        // dB, about 0.002. The factor 0.85 is the default volume.
        EXPECT_NEAR(lastAbove(*out, 0.85 * 0.002), 0.9 * decay, 0.002);
        EXPECT_NEAR(lastAbove(*out, 1e-9), decay + 0.02, 0.002);
    }
}

TEST(VoiceSynth, HitsStartOnTheirFrame) {
    struct Case {
        double rate;
        std::uint32_t frameOffset;
        double layerOffset;  // s
        std::size_t onset;
    };
    // The onset adds the hit's frame and the layer's own delay: 10 + 0.015 × 48000 = 730.
    const Case cases[] = {
        {kRate, 0, 0, 0},         // the period's first frame
        {kRate, 1, 0, 1},         // one frame on
        {kRate, 255, 0, 255},     // the period's last frame
        {kRate, 300, 0, 300},     // a later period
        {kRate, 10, 0.015, 730},  // a layer's own offset adds on
        {44100, 0, 0.015, 662},   // 661.5 frames: the next whole frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz, +" << c.frameOffset << ", " << c.layerOffset << " s");
        VoiceSynth synth(c.rate, 1);
        // Noise is used because a sine is exactly 0 on its first frame, which would make the onset
        // appear one frame late.
        synth.trigger(recipe({noiseLayer(NoiseFilter::Lowpass, 900, 0.1, 1.0, c.layerOffset)}), 127,
                      c.frameOffset);
        const std::vector<float> out = play(synth, 2000);
        const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0; });
        EXPECT_EQ(first - out.begin(), static_cast<std::ptrdiff_t>(c.onset));
    }
}

// Every hat cuts the ringing open hat. Recipes without layers make the cut
// alone heard.
TEST(VoiceSynth, HatsChokeTheRingingOpenHat) {
    struct Case {
        const char* name;
        VoiceRecipe second;  // 50 ms after the open hat
        double from, to;     // s, the window compared with the open hat alone
        double least, most;  // its level over the open hat's alone
    };
    // In the second case the window opens 10 ms after the cut, which is 2.5 time constants, so
    // roughly 8 % of the level is left at its start. The closed hat is measured from 0.14 s, once
    // its own 60 ms decay and 20 ms tail are over. The last case has no hat role and must leave
    // the ringing untouched.
    const Case cases[] = {
        // Held where the decay had brought it, then falling with a 4 ms time constant.
        {"silent closed hat, first ms", recipe({}, HatRole::Chokes), 0.05, 0.051, 0.85, 0.96},
        {"silent open hat, 10 ms on", recipe({}, HatRole::Rings), 0.06, 0.1, 0.0, 0.1},
        {"closed hat, after its own end", kClosedHat, 0.14, 0.2, 0.0, 0.01},
        {"any other voice leaves it", recipe({}), 0.0, 0.3, 1.0, 1.0},
    };
    VoiceSynth alone(kRate, 1);
    alone.trigger(kOpenHat, 100, 0);
    const std::vector<float> reference = play(alone, at(0.3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSynth synth(kRate, 1);
        synth.trigger(kOpenHat, 100, 0);
        synth.trigger(c.second, 100, at(0.05));
        const std::vector<float> out = play(synth, at(0.3));
        // Up to the second hit both renders must agree exactly, which shows that the cut does not
        // act early.
        EXPECT_GE(firstDifference(out, reference), at(0.05));
        const double ratio = rms(out, at(c.from), at(c.to)) / rms(reference, at(c.from), at(c.to));
        EXPECT_GE(ratio, c.least);
        EXPECT_LE(ratio, c.most);
    }
    // A second open hat cuts the first; the second then rings for the next cut.
    VoiceSynth twice(kRate, 1);
    twice.trigger(kOpenHat, 100, 0);
    twice.trigger(kOpenHat, 100, at(0.05));
    twice.trigger(recipe({}, HatRole::Chokes), 100, at(0.1));
    const std::vector<float> out = play(twice, at(0.3));
    // The second hat is 10 to 50 ms old in this window and is compared with the first 40 ms of a
    // hat alone. Half the level leaves room for its decay and for different noise.
    EXPECT_GT(rms(out, at(0.06), at(0.1)), 0.5 * rms(reference, 0, at(0.04)));
    EXPECT_LT(rms(out, at(0.15), at(0.3)), 1e-6);
}

TEST(VoiceSynth, MasterLowpassDarkensTheMix) {
    // Renders the same hit twice over in two manners: with the dark filter set before the first
    // render, where it applies at once, or after 128 frames, where it glides. Both return 128
    // frames plus half a second, so their windows line up with the bright render.
    const auto hat = [](bool glide) {
        VoiceSynth synth(kRate, 1);
        if (!glide) synth.setParams({0.85, 0.0, 0.8, 1.0});
        synth.trigger(recipe({noiseLayer(NoiseFilter::Highpass, 6800, 0.5, 0.55)}), 127, 0);
        std::vector<float> out = play(synth, 128);
        if (glide) synth.setParams({0.85, 0.0, 0.8, 1.0});
        const std::vector<float> rest = play(synth, at(0.5));
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    VoiceSynth open(kRate, 1);
    open.trigger(recipe({noiseLayer(NoiseFilter::Highpass, 6800, 0.5, 0.55)}), 127, 0);
    const std::vector<float> bright = play(open, 128 + at(0.5));
    const std::vector<float> dark = hat(false);
    const std::vector<float> gliding = hat(true);
    // 200 Hz against noise above 6.8 kHz: -40 dB at least.
    EXPECT_LT(rms(dark, 0, at(0.1)) / rms(bright, 0, at(0.1)), 0.01);
    // Set while playing, the filter glides there (time constant 15 ms).
    EXPECT_GT(rms(gliding, 128, 128 + at(0.003)) / rms(bright, 128, 128 + at(0.003)), 0.3);
    // By 0.15 s about ten time constants have passed, so the gliding filter must be as dark as the
    // one set beforehand.
    EXPECT_LT(rms(gliding, at(0.15), at(0.25)) / rms(bright, at(0.15), at(0.25)), 0.01);
}

TEST(VoiceSynth, VolumeGlidesWhilePlayingAndIsSetAtOnceBeforehand) {
    const VoiceRecipe tone = recipe({oscLayer(Wave::Sine, 440, 440, 1.0, 1.0)});
    VoiceSynth steady(kRate, 1);
    steady.trigger(tone, 127, 0);
    // The same tone at the default volume of 0.85. Dividing by it sample by sample leaves just the
    // gain, without the wave or its decay.
    const std::vector<float> reference = play(steady, 4096);
    for (const bool beforehand : {true, false}) {
        SCOPED_TRACE(beforehand ? "before any render" : "while playing");
        VoiceSynth synth(kRate, 1);
        synth.trigger(tone, 127, 0);
        if (beforehand) synth.setParams({0.425, 1.0, 0.8, 1.0});
        std::vector<float> out = play(synth, 1024);
        if (!beforehand) synth.setParams({0.425, 1.0, 0.8, 1.0});
        const std::vector<float> rest = play(synth, 3072);
        out.insert(out.end(), rest.begin(), rest.end());
        for (const std::size_t n :
             {std::size_t{500}, std::size_t{1024}, std::size_t{1744}, std::size_t{4000}}) {
            SCOPED_TRACE(n);
            // Whole-frame times from the change: 720 frames are one time constant.
            const double since = beforehand || n < 1024 ? -1 : static_cast<double>(n - 1024);
            // The volume approaches 0.425 exponentially from 0.85. At frame 1744, 720 frames after
            // the change, it is 0.425 + 0.425 × 0.368 = 0.581, so the expected ratio is about
            // 0.684.
            const double gain =
                since < 0 ? (beforehand ? 0.425 : 0.85) : 0.425 + 0.425 * std::exp(-since / 720);
            EXPECT_NEAR(out[n] / reference[n], gain / 0.85, 1e-4);
        }
    }
}

TEST(VoiceSynth, OldestLayerGivesWayWhenAllAreSounding) {
    const VoiceRecipe tone = recipe({oscLayer(Wave::Sine, 1000, 1000, 5, 1.0)});
    VoiceSynth alone(kRate, 1);
    alone.trigger(tone, 127, 0);
    // What the tone sounds like with nothing else playing; the crowded synth has to match it
    // later.
    const std::vector<float> expected = play(alone, 1024);

    VoiceSynth synth(kRate, 1);
    // Triggered first, so this is the oldest layer and the one that must give way.
    synth.trigger(kOpenHat, 127, 0);
    // Silent for their first seconds: a level of 0 holds until the decay's end.
    const VoiceRecipe silent = recipe({oscLayer(Wave::Sawtooth, 300, 300, 5, 0.0)});
    // Counting from 1 leaves room for the hat, so all slots are taken and the next layer has to
    // replace one.
    for (std::size_t i = 1; i < VoiceSynth::kMaxLayers; ++i) synth.trigger(silent, 127, 10);
    // The hat must still be audible here, or replacing it would prove nothing.
    EXPECT_GT(rms(play(synth, 512), 0, 512), 0.05);
    // The tone takes the open hat's place; the cut that follows finds the
    // place taken by another and leaves it.
    synth.trigger(tone, 127, 0);
    synth.trigger(recipe({}, HatRole::Chokes), 127, 100);
    const std::vector<float> out = play(synth, 1024);
    // Skips the first 64 frames, where remains of the replaced hat may still be heard. The cut at
    // frame 100 falls inside the compared stretch, so a tone cut by mistake would fail.
    for (std::size_t n = 64; n < out.size(); ++n) {
        ASSERT_NEAR(out[n], expected[n], 1e-6) << "at frame " << n;
    }
}

TEST(VoiceSynth, RendersTheSameWhateverThePeriod) {
    // Plays one fixed set of overlapping hits, all triggered before the first render. Their
    // offsets reach to frame 3000, so small periods must hold hits back for many calls while one
    // period of 20000 takes them all at once.
    const auto session = [](std::size_t period) {
        VoiceSynth synth(44100, 7);
        synth.trigger(kKick, 120, 5);
        synth.trigger(kOpenHat, 90, 100);
        synth.trigger(kClap, 127, 700);
        synth.trigger(kClosedHat, 64, 2300);
        synth.trigger(recipe({oscLayer(Wave::Sawtooth, 1400, 120, 0.16, 0.35)}), 100, 3000);
        return play(synth, 20000, period);
    };
    const std::vector<float> reference = session(128);
    for (const std::size_t period : {1, 7, 64, 1000, 20000}) {
        SCOPED_TRACE(period);
        // Equality is exact, with no tolerance: the first difference must lie at the very end.
        EXPECT_EQ(firstDifference(session(period), reference), reference.size());
    }
}

TEST(VoiceSynth, NonsenseInputsStillRenderFiniteSound) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const VoiceLayer layers[] = {
        oscLayer(Wave::Square, kNaN, 100, 0.2, 1),
        oscLayer(Wave::Sawtooth, 100, kInf, 0.2, 1),
        oscLayer(Wave::Triangle, 100000, 50, 0.2, 1),  // far past Nyquist
        oscLayer(Wave::Sine, -300, 50, 0.2, 1),
        oscLayer(Wave::Sine, 100, 50, kInf, 1),
        oscLayer(Wave::Square, 100, 50, 0, 1),
        oscLayer(Wave::Sawtooth, 100, 50, 0.2, kNaN),
        oscLayer(Wave::Sine, 100, 50, 0.2, -1),
        noiseLayer(NoiseFilter::Bandpass, 0, 0.2, 1),
        noiseLayer(NoiseFilter::Lowpass, 30000, 0.2, 1),
        noiseLayer(NoiseFilter::Highpass, kNaN, 0.2, 1),
        noiseLayer(NoiseFilter::Bandpass, 1000, kNaN, 1, kInf),
    };
    VoiceSynth synth(kRate, 0);
    synth.setParams({kNaN, kInf, -kInf, kNaN});
    // The buffer starts out as NaN, so a frame that render fails to write is caught by the final
    // check, as a comparison with NaN is false.
    std::vector<float> out(at(0.5), std::numeric_limits<float>::quiet_NaN());
    // Both velocities lie outside the 0 to 127 range, one on each side.
    for (const int velocity : {-5, 1000}) {
        for (const VoiceLayer& layer : layers) synth.trigger(recipe({layer}), velocity, 3);
    }
    synth.render(out.data(), 300);
    // Changes to other out-of-range values while the layers play, so the glides have to cope with
    // them as well.
    synth.setParams({2.0, 0.0, 30.0, 4.0});
    // Far more layers than slots, so some are taken while they sound.
    for (int i = 0; i < 300; ++i) synth.trigger(kClap, 127, static_cast<std::uint32_t>(i));
    synth.render(out.data() + 300, out.size() - 300);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::abs(v) < 100; }));

    // Silence is written, not added.
    VoiceSynth quiet(kRate, 0);
    // Adding to NaN gives NaN again, so this would expose a render that mixed into the buffer
    // instead of overwriting it.
    std::vector<float> silence(300, std::numeric_limits<float>::quiet_NaN());
    quiet.render(silence.data(), silence.size());
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float v) { return v == 0; }));
}

}  // namespace
}  // namespace vekko

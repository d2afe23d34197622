/*
 * Checks the path from a MIDI note to sound: JSON text becomes a list of pads, a note that matches
 * a pad queues its voices, and rendering a period starts the queued voices and writes the samples.
 * The fixture taps notes and renders on one thread, so a voice is heard no earlier than the next
 * period() call. Pads must be set and the output marked as running before a note is accepted. The
 * last test puts the same voices behind a MIDI connection and reads the events the page would get.
 */
#include "lib/live_voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/event_channel.h"
#include "lib/midi_inputs.h"

namespace vekko {
namespace {

constexpr double kRate = 48000.0;
// At 48000 samples a second, one period of 256 lasts about 5.3 ms.
constexpr std::size_t kPeriod = 256;

// Note 36 has one pad and note 42 has two, so a hit on 42 needs two voices at once. The queue test
// relies on that difference.
const char* const kKickAndHat = R"([
  {"note":36,"hat":null,"layers":[{"kind":"osc","wave":"sine","fromHz":145,"toHz":34,
    "duration":0.36,"level":1,"offset":0}]},
  {"note":42,"hat":"chokes","layers":[{"kind":"noise","filter":"highpass","hz":6800,
    "duration":0.06,"level":0.55,"offset":0}]},
  {"note":42,"hat":null,"layers":[{"kind":"osc","wave":"triangle","fromHz":460,"toHz":260,
    "duration":0.05,"level":0.65,"offset":0}]}
])";

// The error text is read only when the expectation fails, since the variant holds no string after
// a good parse. After a bad parse the last line throws, which ends the test.
std::vector<LivePad> pads(const std::string& text) {
    auto parsed = parseLivePads(text);
    EXPECT_TRUE(std::holds_alternative<std::vector<LivePad>>(parsed))
        << std::get<std::string>(parsed);
    return std::get<std::vector<LivePad>>(parsed);
}

float peak(const std::vector<float>& samples) {
    float top = 0;
    for (float s : samples) top = std::max(top, std::abs(s));
    return top;
}

struct LiveVoicesFixture : ::testing::Test {
    LiveVoices voices;
    VoiceSynth synth{kRate, 7};

    // Returns true when the message was taken for sounding, false when it was ignored or refused.
    bool note(std::uint8_t status, std::uint8_t number, std::uint8_t velocity) {
        const std::uint8_t bytes[3] = {status, number, velocity};
        return voices.tapNote(bytes, 3);
    }
    // One period of the output.
    std::vector<float> period() {
        // Starts at 1.0 rather than 0, so silence in the result proves that render() overwrites
        // the buffer instead of adding to it.
        std::vector<float> out(kPeriod, 1.0F);
        voices.render(synth, out.data(), out.size());
        return out;
    }
};

TEST(LivePads, ParsesTheVoicesAndRefusesWhatCannotPlay) {
    const auto parsed = pads(kKickAndHat);
    ASSERT_EQ(parsed.size(), 3U);
    EXPECT_EQ(parsed[0].note, 36);
    EXPECT_EQ(parsed[0].voice.layerCount, 1);
    EXPECT_EQ(parsed[0].voice.layers[0].wave, Wave::Sine);
    EXPECT_DOUBLE_EQ(parsed[0].voice.layers[0].toHz, 34);
    EXPECT_EQ(parsed[1].voice.hat, HatRole::Chokes);
    EXPECT_TRUE(parsed[1].voice.layers[0].noise);
    EXPECT_EQ(parsed[1].voice.layers[0].filter, NoiseFilter::Highpass);
    // An empty list is valid and means that no pad is mapped; it is not a parse error.
    EXPECT_TRUE(pads("[]").empty());

    // One layer's fields without the braces, so that the entries below can wrap it once or repeat
    // it five times.
    const std::string osc =
        R"("kind":"osc","wave":"sine","fromHz":100,"toHz":50,"duration":0.2,"level":1,"offset":0)";
    struct Case {
        const char* why;
        std::string text;
    };
    for (
        const Case& c : {
            // The entries cover syntax, shape and range. A duration of 600 and a filter at 90000
            // are well-formed numbers that are refused for their size alone.
            Case{"not JSON", "[{"},
            Case{"not a list", R"({"note":36})"},
            Case{"note past 127", R"([{"note":128,"layers":[{)" + osc + "}]}]"},
            Case{"fractional note", R"([{"note":36.5,"layers":[{)" + osc + "}]}]"},
            Case{"no layers", R"([{"note":36,"layers":[]}])"},
            Case{"five layers", R"([{"note":36,"layers":[{)" + osc + "},{" + osc + "},{" + osc +
                                    "},{" + osc + "},{" + osc + "}]}]"},
            Case{
                "unknown wave",
                R"([{"note":36,"layers":[{"kind":"osc","wave":"organ","fromHz":1,"toHz":1,"duration":1,"level":1,"offset":0}]}])"},
            Case{"unknown hat", R"([{"note":36,"hat":"open","layers":[{)" + osc + "}]}]"},
            Case{
                "zero duration",
                R"([{"note":36,"layers":[{"kind":"noise","filter":"lowpass","hz":900,"duration":0,"level":1,"offset":0}]}])"},
            Case{
                "minutes long",
                R"([{"note":36,"layers":[{"kind":"noise","filter":"lowpass","hz":900,"duration":600,"level":1,"offset":0}]}])"},
            Case{
                "filter past any rate",
                R"([{"note":36,"layers":[{"kind":"noise","filter":"lowpass","hz":90000,"duration":1,"level":1,"offset":0}]}])"},
            Case{
                "missing level",
                R"([{"note":36,"layers":[{"kind":"noise","filter":"lowpass","hz":900,"duration":1,"offset":0}]}])"},
        }) {
        SCOPED_TRACE(c.why);
        // A refusal arrives as the string side of the variant; its wording is not checked.
        EXPECT_TRUE(std::holds_alternative<std::string>(parseLivePads(c.text)));
    }
}

TEST_F(LiveVoicesFixture, SoundsOnlyMappedNoteOnsWhileRunning) {
    voices.setPads(pads(kKickAndHat));
    // The pad is mapped already, so the stopped output is the sole reason for this refusal.
    EXPECT_FALSE(note(0x99, 36, 100)) << "no output running";
    voices.setRunning(true);
    struct Case {
        const char* why;
        std::uint8_t status, number, velocity;
        bool sounded;
    };
    // The high half of the status byte is the kind of message and the low half the channel less
    // one: 0x99 is a note-on for channel 10, 0x90 one for channel 1. The last entry shows that
    // pads answer on a channel other than 10 too.
    for (const Case& c :
         {Case{"note-off", 0x89, 36, 100, false}, Case{"note-on at velocity 0", 0x99, 36, 0, false},
          Case{"control change", 0xB9, 36, 100, false}, Case{"unmapped note", 0x99, 37, 100, false},
          Case{"mapped, any channel", 0x90, 36, 100, true}}) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(note(c.status, c.number, c.velocity), c.sounded);
    }
    // The one accepted hit must be audible within the first 256 samples.
    EXPECT_GT(peak(period()), 0.05F);

    // Replacing the pads with an empty list takes effect while the output keeps running.
    voices.setPads({});
    EXPECT_FALSE(note(0x99, 36, 100)) << "learning: nothing mapped";
}

TEST_F(LiveVoicesFixture, SilentUntilANoteAndQueuesAllOfANotesPadsOrNone) {
    voices.setPads(pads(kKickAndHat));
    voices.setRunning(true);
    EXPECT_EQ(peak(period()), 0.0F) << "the output is overwritten with silence";
    // Fill the queue to one slot short of two pads' voices.
    std::size_t sounded = 0;
    while (note(0x99, 36, 100)) ++sounded;
    // Each accepted hit on note 36 takes one slot, so the loop ends exactly when the queue is
    // full.
    EXPECT_EQ(sounded, LiveVoices::kQueueCapacity);
    // Needs two slots and gets none, so the hit is refused.
    EXPECT_FALSE(note(0x99, 42, 100));
    period();  // starts them all
    // Rendering one period emptied the queue, which leaves room for both voices of note 42.
    EXPECT_TRUE(note(0x99, 42, 100));
}

TEST_F(LiveVoicesFixture, MasterSoundFollowsTheLatestSettings) {
    voices.setPads(pads(kKickAndHat));
    voices.setRunning(true);
    ASSERT_TRUE(note(0x99, 36, 127));
    // The reference peak, taken before the settings change.
    const float loud = peak(period());
    voices.setParams({0.0, 1.0, 0.8, 1.0});
    // 20 periods are 5120 samples, about 107 ms, which leaves the glide ample time to finish.
    for (int i = 0; i < 20; ++i) period();  // the level glides down over ~15 ms
    // Same note and velocity as the first hit, so the drop in level comes from the settings and
    // not from the playing.
    ASSERT_TRUE(note(0x99, 36, 127));
    EXPECT_GT(loud, 0.1F);
    EXPECT_LT(peak(period()), loud * 0.01F);
}

// A note sounded on the MIDI thread reaches the page marked, so it is not sounded twice.
TEST(LiveVoicesInbox, MarksSoundedNotesInThePagesEvents) {
    // Declared before `state`, which will own the connection holding a pointer to it, so the
    // connection is destroyed first.
    LiveVoices voices;
    voices.setPads(pads(kKickAndHat));
    voices.setRunning(true);
    WakeSignal wake;
    MidiState state;
    auto connection = std::make_unique<MidiConnection>("Pads", wake, &voices);
    // Taken before the move below; moving the unique_ptr leaves the connection at the same
    // address, so the reference stays good.
    MidiInbox& inbox = connection->inbox();
    state.connections.push_back(std::move(connection));
    for (const std::vector<std::uint8_t>& bytes :
         {std::vector<std::uint8_t>{0x99, 36, 100}, {0x99, 37, 100}, {0xB0, 36, 5}}) {
        // Passes no arrival time, which is why the expected notes have no receivedAt key.
        inbox.receive(bytes.data(), bytes.size());
    }
    EventChannel events{nullptr};
    drainMidiInputs(state, events);
    // Note 36 is mapped and carries "sounded":true; note 37 is not and lacks the key altogether.
    // The order of arrival is kept, control change included.
    EXPECT_EQ(
        events.takeBatch(),
        R"([{"event":"midi-note","payload":{"port":"Pads","channel":10,"note":36,"velocity":100,"sounded":true}},)"
        R"({"event":"midi-note","payload":{"port":"Pads","channel":10,"note":37,"velocity":100}},)"
        R"({"event":"midi-cc","payload":{"port":"Pads","channel":1,"cc":36,"value":5}}])");
}

}  // namespace
}  // namespace vekko

/*
 * Turns the page's JSON pad list into voice recipes and carries hits from the MIDI threads to the
 * audio thread. setPads swaps the list under padsLock_; tapNote tries that same lock, copies the
 * matching recipes into the ring and publishes them by moving tail_. render takes them from head_
 * and starts them before it mixes. Sound parameters bypass the ring as separate atomics behind a
 * version counter.
 */
#include "live_voices.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "midi_decoder.h"

namespace vekko {
namespace {

constexpr std::size_t kMaxPads = 128;
// Bounds that keep a hand-made list from asking the audio thread for
// minutes-long voices or filters past any sample rate.
constexpr double kMaxSeconds = 10.0;
constexpr double kMaxHz = 22000.0;
constexpr double kMaxLevel = 2.0;

using Json = nlohmann::json;

// A missing key, a non-number and an out-of-range value all give nullopt. Both bounds are
// inclusive, so callers that must refuse zero test for it themselves.
std::optional<double> numberIn(const Json& object, const char* key, double low, double high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // NaN makes both comparisons false, so the range test alone would let it through.
    if (!std::isfinite(value) || value < low || value > high) return std::nullopt;
    return value;
}

// The match is exact and case-sensitive: "Sine" is refused.
template <typename Enum, std::size_t N>
std::optional<Enum> nameIn(const Json& object, const char* key,
                           const std::array<std::pair<const char*, Enum>, N>& names) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    for (const auto& [name, value] : names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

constexpr std::array<std::pair<const char*, Wave>, 4> kWaves{{{"sine", Wave::Sine},
                                                              {"square", Wave::Square},
                                                              {"sawtooth", Wave::Sawtooth},
                                                              {"triangle", Wave::Triangle}}};
constexpr std::array<std::pair<const char*, NoiseFilter>, 3> kFilters{
    {{"lowpass", NoiseFilter::Lowpass},
     {"highpass", NoiseFilter::Highpass},
     {"bandpass", NoiseFilter::Bandpass}}};
constexpr std::array<std::pair<const char*, HatRole>, 2> kHats{
    {{"chokes", HatRole::Chokes}, {"rings", HatRole::Rings}}};

// One missing or bad field refuses the whole layer; nothing is filled in with a default. Keys that
// are not looked up here are ignored.
std::optional<VoiceLayer> parseLayer(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    VoiceLayer layer;
    const auto kind = item.find("kind");
    if (kind == item.end() || !kind->is_string()) return std::nullopt;
    const auto duration = numberIn(item, "duration", 0.0, kMaxSeconds);
    const auto level = numberIn(item, "level", 0.0, kMaxLevel);
    const auto offset = numberIn(item, "offset", 0.0, kMaxSeconds);
    // A zero level or offset is accepted, but a layer must last longer than zero seconds.
    if (!duration || *duration <= 0.0 || !level || !offset) return std::nullopt;
    layer.duration = *duration;
    layer.level = *level;
    layer.offset = *offset;
    if (*kind == "osc") {
        const auto wave = nameIn(item, "wave", kWaves);
        const auto from = numberIn(item, "fromHz", 0.0, kMaxHz);
        const auto to = numberIn(item, "toHz", 0.0, kMaxHz);
        if (!wave || !from || !to || *from <= 0.0 || *to <= 0.0) return std::nullopt;
        layer.wave = *wave;
        layer.fromHz = *from;
        layer.toHz = *to;
        return layer;
    }
    if (*kind == "noise") {
        const auto filter = nameIn(item, "filter", kFilters);
        const auto hz = numberIn(item, "hz", 0.0, kMaxHz);
        if (!filter || !hz || *hz <= 0.0) return std::nullopt;
        layer.noise = true;
        layer.filter = *filter;
        layer.hz = *hz;
        return layer;
    }
    return std::nullopt;
}

std::optional<LivePad> parsePad(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    LivePad pad;
    const auto note = item.find("note");
    if (note == item.end() || !note->is_number_integer()) return std::nullopt;
    // An unsigned value too large for int64 turns negative here (18446744073709551615 becomes -1),
    // so the range test below still refuses it.
    const auto number = note->get<std::int64_t>();
    if (number < 0 || number > 127) return std::nullopt;
    pad.note = static_cast<std::uint8_t>(number);
    const auto hat = item.find("hat");
    // An absent hat and a null one both keep the recipe's default role; any other value must be a
    // known name or the pad is refused.
    if (hat != item.end() && !hat->is_null()) {
        const auto role = nameIn(item, "hat", kHats);
        if (!role) return std::nullopt;
        pad.voice.hat = *role;
    }
    const auto layers = item.find("layers");
    // The size must be checked before the loop below, which writes into the fixed layer storage
    // without a bound of its own.
    if (layers == item.end() || !layers->is_array() || layers->empty() ||
        layers->size() > VoiceRecipe::kMaxLayers) {
        return std::nullopt;
    }
    for (const auto& each : *layers) {
        const auto layer = parseLayer(each);
        if (!layer) return std::nullopt;
        pad.voice.layers[pad.voice.layerCount++] = *layer;
    }
    return pad;
}

}  // namespace

std::variant<std::vector<LivePad>, std::string> parseLivePads(const std::string& text) {
    // With exceptions switched off, malformed text comes back as a discarded value instead of
    // throwing.
    const Json list = Json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::string("pads must be a JSON list");
    if (list.size() > kMaxPads) return std::string("too many pads");
    std::vector<LivePad> pads;
    pads.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto pad = parsePad(list[i]);
        // One bad pad rejects the entire list, so the caller never gets a partial one. The index
        // counts from zero.
        if (!pad) return "pad " + std::to_string(i) + " is not a playable voice";
        pads.push_back(*pad);
    }
    return pads;
}

// Waits for a tapNote that holds the lock. Triggers already queued own copies of their recipes, so
// replacing the pads does not disturb them.
void LiveVoices::setPads(std::vector<LivePad> pads) {
    std::lock_guard<std::mutex> guard(padsLock_);
    pads_ = std::move(pads);
}

void LiveVoices::setParams(const SynthParams& params) noexcept {
    volume_.store(params.volume, std::memory_order_relaxed);
    filterNorm_.store(params.filterNorm, std::memory_order_relaxed);
    filterQ_.store(params.filterQ, std::memory_order_relaxed);
    decayScale_.store(params.decayScale, std::memory_order_relaxed);
    // Must come after the four stores: the release makes them visible to a render that reads the
    // new version. A render overlapping two updates may mix their values, but the later version
    // makes it read them again.
    paramsVersion_.fetch_add(1, std::memory_order_release);
}

bool LiveVoices::tapNote(const std::uint8_t* bytes, std::size_t length) noexcept {
    // Exactly the messages the page hears as notes.
    const auto event = decodeMidiMessage(bytes, length);
    if (!event || event->kind != MidiEvent::Kind::Note || !running()) return false;
    const std::uint8_t note = event->number;
    std::unique_lock<std::mutex> lock(padsLock_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Pairs with the release in render, so a slot counted as free is no longer being read.
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    // Both counters grow without being wrapped; only the slot index is masked. With tail 300 and
    // head 60, 240 voices wait and 16 slots are free: a note on 16 pads fits, one on 17 is
    // refused.
    const auto wanted = static_cast<std::size_t>(std::count_if(
        pads_.begin(), pads_.end(), [&](const LivePad& p) { return p.note == note; }));
    // All of a note's pads or none: the page sounds what is not sounded here.
    if (wanted == 0 || kQueueCapacity - (tail - head) < wanted) return false;
    for (const LivePad& pad : pads_) {
        if (pad.note != note) continue;
        queue_[tail & kMask] = Trigger{pad.voice, event->value};
        ++tail;
    }
    // A single store after the loop publishes all the hit's voices together, so one render starts
    // them all.
    tail_.store(tail, std::memory_order_release);
    return true;
}

void LiveVoices::render(VoiceSynth& synth, float* out, std::size_t frames) noexcept {
    const std::uint64_t version = paramsVersion_.load(std::memory_order_acquire);
    // The version starts at 1 and paramsSeen_ at 0, so the first render always hands the
    // parameters to the synth.
    if (version != paramsSeen_) {
        paramsSeen_ = version;
        synth.setParams({volume_.load(std::memory_order_relaxed),
                         filterNorm_.load(std::memory_order_relaxed),
                         filterQ_.load(std::memory_order_relaxed),
                         decayScale_.load(std::memory_order_relaxed)});
    }
    std::size_t head = head_.load(std::memory_order_relaxed);
    // Read once: hits published after this wait for the next render.
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    for (; head != tail; ++head) {
        const Trigger& trigger = queue_[head & kMask];
        synth.trigger(trigger.voice, trigger.velocity, 0);
    }
    // Stored only after the triggers are consumed; earlier, tapNote could overwrite a slot still
    // being read.
    head_.store(head, std::memory_order_release);
    synth.render(out, frames);
}

// The handlers keep a reference to `voices`, so it must outlive the table's use of them.
void addLiveVoiceCommands(CommandTable& table, LiveVoices& voices) {
    table.add(
        {"set_live_pads", {{"pads", ArgType::String}}, Affinity::UiThread, [&voices](Args& a) {
             // When parsing fails the previous pads stay in force.
             auto parsed = parseLivePads(a.string("pads"));
             if (auto* error = std::get_if<std::string>(&parsed)) {
                 return CommandResult::fail(*error);
             }
             voices.setPads(std::move(std::get<std::vector<LivePad>>(parsed)));
             return CommandResult::ok({{"native", voices.running()}});
         }});
    table.add({"set_live_sound",
               {{"volume", ArgType::Number},
                {"filterNorm", ArgType::Number},
                {"filterQ", ArgType::Number},
                {"decayScale", ArgType::Number}},
               Affinity::UiThread,
               [&voices](Args& a) {
                   // The page keeps these in range; the clamps only keep the filter stable.
                   voices.setParams({std::clamp(a.number("volume"), 0.0, 2.0),
                                     std::clamp(a.number("filterNorm"), 0.0, 1.0),
                                     std::clamp(a.number("filterQ"), 0.0001, 30.0),
                                     std::clamp(a.number("decayScale"), 0.05, 4.0)});
                   return CommandResult::ok({{"native", voices.running()}});
               }});
}

}  // namespace vekko

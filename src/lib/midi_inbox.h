#pragma once
// One connection's inbox: a fixed ring of messages filled by the MIDI system's
// thread (the one producer) and emptied on the UI thread (the one consumer).
// receive() neither locks nor allocates, so a MIDI thread cancelled inside it
// leaves nothing held.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wake_signal.h"

namespace vekko {

// The decoder reads at most three bytes, so only those and the length are kept.
struct MidiMessage {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t length = 0;  // saturates at 255
    bool sounded = false;     // a NoteTap played it already
    double receivedAtMs = 0;  // wall clock when it arrived, ms since the epoch; 0: unknown
};

// Called on the MIDI thread with each message before it is queued; answers
// whether it sounded the message. Must neither wait nor allocate.
class NoteTap {
  public:
    virtual ~NoteTap() = default;
    virtual bool tapNote(const std::uint8_t* bytes, std::size_t length) noexcept = 0;
};

class MidiInbox {
  public:
    // 8192 messages: more than three seconds of a 1,000 message/s flood while
    // the UI thread is busy, and several full JACK periods of a dense burst.
    static constexpr std::size_t kCapacity = 8192;  // messages

    explicit MidiInbox(WakeSignal& wake, NoteTap* tap = nullptr)
        : wake_(wake), tap_(tap), slots_(new MidiMessage[kCapacity]) {}
    MidiInbox(const MidiInbox&) = delete;
    MidiInbox& operator=(const MidiInbox&) = delete;

    // Producer side (the MIDI thread of this connection only).
    // `receivedAtMs` is the wall clock on arrival (0 when unknown): the page
    // places a hit by when it was played, not by when it got there.
    void receive(const std::uint8_t* bytes, std::size_t length, double receivedAtMs = 0) noexcept;

    // Consumer side (the UI thread): calls `take(const MidiMessage&)` for each
    // message in arrival order; answers how many there were.
    template <typename Take>
    std::size_t drain(Take&& take) {
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t count = tail - head;
        for (; head != tail; ++head) take(slots_[head & kMask]);
        head_.store(head, std::memory_order_release);
        return count;
    }

    // Messages refused because the ring was full, since the last call.
    std::size_t takeDropped() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

  private:
    static constexpr std::size_t kMask = kCapacity - 1;
    static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

    WakeSignal& wake_;
    NoteTap* tap_;
    std::unique_ptr<MidiMessage[]> slots_;
    std::atomic<std::size_t> head_{0};  // next slot to read
    std::atomic<std::size_t> tail_{0};  // next slot to write
    std::atomic<std::size_t> dropped_{0};
};

inline void MidiInbox::receive(const std::uint8_t* bytes, std::size_t length,
                               double receivedAtMs) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    MidiMessage& slot = slots_[tail & kMask];
    // Sounded only once it has a slot, so the page never misses a note that played.
    slot.sounded = tap_ != nullptr && tap_->tapNote(bytes, length);
    const std::size_t kept = length < slot.bytes.size() ? length : slot.bytes.size();
    for (std::size_t i = 0; i < kept; ++i) slot.bytes[i] = bytes[i];
    slot.length = static_cast<std::uint8_t>(length < 255 ? length : 255);
    slot.receivedAtMs = receivedAtMs;
    tail_.store(tail + 1, std::memory_order_release);
    wake_.notify();
}

}  // namespace vekko

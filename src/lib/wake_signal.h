#pragma once
// Wakes the UI thread from any thread without locks or allocation: the first
// notify() after a consume() writes one byte to a non-blocking pipe, which the
// platform's main loop watches. Later notifies only see the flag already set.

#include <atomic>

namespace vekko {

class WakeSignal {
  public:
    WakeSignal();  // throws std::system_error when no pipe can be made
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Safe from any thread, including real-time MIDI threads: one atomic
    // exchange, and one non-blocking write per batch.
    void notify() noexcept;

    // The UI thread calls this when fd() is readable, before taking the work:
    // work queued after it returns raises a new wake-up.
    void consume() noexcept;

    [[nodiscard]] int fd() const { return readFd_; }

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::atomic<bool> pending_{false};
};

}  // namespace vekko

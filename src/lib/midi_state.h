#pragma once
// The shell's one piece of native state: the open MIDI input connections.
// The mutex is held for a whole rescan; the MIDI callback never takes it.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "midi_inbox.h"
#include "midi_input_layer.h"

namespace vekko {

// One open input connection: the port name given to its events, the inbox its
// callback fills and the port itself. Destroying it closes the port first,
// so the callback is idle before the inbox goes.
class MidiConnection {
  public:
    MidiConnection(std::string portName, WakeSignal& wake, NoteTap* tap = nullptr)
        : portName_(std::move(portName)), inbox_(wake, tap) {}
    ~MidiConnection() { port_.reset(); }
    MidiConnection(const MidiConnection&) = delete;
    MidiConnection& operator=(const MidiConnection&) = delete;

    [[nodiscard]] const std::string& portName() const { return portName_; }
    MidiInbox& inbox() { return inbox_; }
    void attach(std::unique_ptr<MidiPort> port) { port_ = std::move(port); }

  private:
    std::string portName_;
    MidiInbox inbox_;
    std::unique_ptr<MidiPort> port_;
};

struct MidiState {
    std::mutex lock;
    // Set when a rescan ended by an exception while holding the lock: the list
    // may be half rebuilt, so later rescans refuse to touch it.
    bool poisoned = false;
    std::vector<std::unique_ptr<MidiConnection>> connections;
};

}  // namespace vekko

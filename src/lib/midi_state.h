#pragma once
// The shell's one piece of native state: the open MIDI input connections.
// The mutex is held for a whole rescan; the MIDI callback never takes it.

#include <memory>
#include <mutex>
#include <vector>

namespace vekko {

// One open input connection; closing happens in the destructor.
class MidiConnection {
public:
    virtual ~MidiConnection() = default;
};

struct MidiState {
    std::mutex lock;
    std::vector<std::unique_ptr<MidiConnection>> connections;
};

}  // namespace vekko

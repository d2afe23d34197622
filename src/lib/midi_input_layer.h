#pragma once
// What the MIDI input service needs of the MIDI system: named clients, the
// list of sources with their names, and input ports connected to one source.
// The platform implements it over RtMidi; the unit tests use a double.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "midi_inbox.h"

namespace vekko {

// A source as the probe client listed it. Indexes go stale when sources come
// and go, so a connection finds the source again by name in its own client.
struct MidiSourceRef {
    std::size_t index = 0;                  // in the probe's list
    std::optional<std::string> systemName;  // absent when it could not be read
    std::size_t occurrence = 0;             // earlier sources listed under the same name
};

// An open input port with its source connected. The destructor closes it and
// returns only when no message callback of this port is running any more.
class MidiPort {
  public:
    virtual ~MidiPort() = default;
};

class MidiClient {
  public:
    virtual ~MidiClient() = default;
    virtual std::size_t sourceCount() = 0;
    virtual std::optional<std::string> sourceName(std::size_t index) = 0;
    // Creates the input port `portName` on this client and connects `source`;
    // every message goes whole to `inbox`, nothing filtered. The port takes
    // the client over: a client connects at most once. Null on failure.
    virtual std::unique_ptr<MidiPort> connect(const std::string& portName,
                                              const MidiSourceRef& source, MidiInbox& inbox) = 0;
};

class MidiSystem {
  public:
    virtual ~MidiSystem() = default;
    // The listing client of a rescan; it also settles which MIDI API the
    // clients of that rescan use. Null when no MIDI API can be opened.
    virtual std::unique_ptr<MidiClient> createProbeClient(const std::string& name) = 0;
    // A client on the probe's API, or null.
    virtual std::unique_ptr<MidiClient> createClient(const std::string& name) = 0;
};

}  // namespace vekko

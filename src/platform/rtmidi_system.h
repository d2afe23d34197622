#pragma once
// The MIDI system over RtMidi: one RtMidiIn per client, on the API the probe
// client settles for each rescan (a setting, else ALSA then JACK on Linux).

#include <memory>
#include <vector>

#include "../lib/midi_input_layer.h"
#include "../lib/midi_inputs.h"

namespace vekko::platform {

class RtMidiSystem : public MidiSystem {
  public:
    explicit RtMidiSystem(std::vector<MidiApi> candidates);
    std::unique_ptr<MidiClient> createProbeClient(const std::string& name) override;
    std::unique_ptr<MidiClient> createClient(const std::string& name) override;

  private:
    std::vector<MidiApi> candidates_;
    std::optional<MidiApi> current_;  // the API of the last successful probe
};

}  // namespace vekko::platform

#pragma once
// The live voices' own JACK client: a stereo output, connected to the first
// physical playbacks, that renders LiveVoices in the server's process thread.
// Opened only when a JACK server already runs; never starts one.

#include <memory>

#include "lib/live_voices.h"

namespace vekko::platform {

class JackVoiceOutput {
  public:
    // Null when no server answers or the client cannot start. `voices` must
    // outlive the output; it is marked running while the client runs.
    static std::unique_ptr<JackVoiceOutput> open(LiveVoices& voices, const char* clientName);
    ~JackVoiceOutput();
    JackVoiceOutput(const JackVoiceOutput&) = delete;
    JackVoiceOutput& operator=(const JackVoiceOutput&) = delete;

    struct Client;

  private:
    explicit JackVoiceOutput(std::unique_ptr<Client> client);
    std::unique_ptr<Client> client_;
};

// Opens the output on a thread of its own, so start-up never waits for the
// server; does nothing when VEKKO_LIVE_VOICES=0. The output lives until the
// process ends.
void startLiveVoiceOutput(LiveVoices& voices);

}  // namespace vekko::platform

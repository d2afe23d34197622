#pragma once
// The live voices' own JACK client: a stereo output, connected to the first
// physical playbacks, that renders LiveVoices in the server's process thread.
// Opened only when a JACK server already runs; never starts one.

#include "lib/live_voices.h"

namespace vekko::platform {

// Opens the output on a thread of its own, so start-up never waits for the
// server; does nothing when VEKKO_LIVE_VOICES=0. `voices` must outlive the
// process's threads; it is marked running while the client runs. The client
// lives until the process ends (the server drops it then): closing it from an
// exit handler could wait on the server.
void startLiveVoiceOutput(LiveVoices& voices);

}  // namespace vekko::platform

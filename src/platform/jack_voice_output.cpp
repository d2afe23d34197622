/*
 * Runs a JACK client that plays the live voices. startLiveVoiceOutput opens it on a detached
 * thread; once activated, JACK calls process for each period, which renders one mono signal and
 * copies it to both ports. The running flag in LiveVoices is raised after activation and lowered
 * when the server goes away. Synth, ports and callbacks must be in place before activation,
 * because process uses them without checks.
 */
#include "jack_voice_output.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include <jack/jack.h>

namespace vekko::platform {
namespace {

// The argument of the JACK callbacks. Its address must hold while the client is active, hence the
// heap allocation and the release in startLiveVoiceOutput.
struct Client {
    LiveVoices& voices;
    jack_client_t* jack = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    std::unique_ptr<VoiceSynth> synth;

    explicit Client(LiveVoices& v) : voices(v) {}
};

// Runs on JACK's real-time thread, where blocking causes dropouts. Port buffers hold for one cycle
// only, so they are fetched anew each time.
int process(jack_nframes_t frames, void* arg) {
    auto& client = *static_cast<Client*>(arg);
    auto* left = static_cast<float*>(jack_port_get_buffer(client.left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(client.right, frames));
    client.voices.render(*client.synth, left, frames);
    std::memcpy(right, left, sizeof(float) * frames);
    return 0;
}

// The server went away: notes go back to the page from now on.
void shutdown(void* arg) { static_cast<Client*>(arg)->voices.setRunning(false); }

// JACK reports a missing server on standard error; here that is the usual case.
void quiet(const char*) {}

void connectToPlayback(jack_client_t* jack, jack_port_t* left, jack_port_t* right) {
    // Hardware playbacks take sound in, so JACK lists them as input ports. With a single playback
    // both channels go to it; with none the client runs unconnected.
    const char** playback = jack_get_ports(jack, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    if (playback == nullptr) return;
    if (playback[0] != nullptr) {
        jack_connect(jack, jack_port_name(left), playback[0]);
        jack_connect(jack, jack_port_name(right),
                     playback[1] != nullptr ? playback[1] : playback[0]);
    }
    jack_free(static_cast<void*>(playback));
}

// Answers whether the client runs; a client that does not is closed again.
bool openOutput(Client& client, const char* clientName) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    client.jack = jack_client_open(clientName, JackNoStartServer, &status);
    if (client.jack == nullptr) return false;
    client.synth =
        std::make_unique<VoiceSynth>(jack_get_sample_rate(client.jack), std::random_device{}());
    client.left = jack_port_register(client.jack, "out_1", JACK_DEFAULT_AUDIO_TYPE,
                                     JackPortIsOutput | JackPortIsTerminal, 0);
    client.right = jack_port_register(client.jack, "out_2", JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsOutput | JackPortIsTerminal, 0);
    const bool ported = client.left != nullptr && client.right != nullptr;
    if (ported) {
        jack_set_process_callback(client.jack, process, &client);
        jack_on_shutdown(client.jack, shutdown, &client);  // before activation, as JACK asks
    }
    // A missing port skips activation; either failure closes the client before it was marked
    // running.
    if (!ported || jack_activate(client.jack) != 0) {
        jack_client_close(client.jack);
        return false;
    }
    // JACK connects the ports of active clients only, so this follows activation.
    connectToPlayback(client.jack, client.left, client.right);
    client.voices.setRunning(true);
    return true;
}

}  // namespace

void startLiveVoiceOutput(LiveVoices& voices) {
    const char* wanted = std::getenv("VEKKO_LIVE_VOICES");
    if (wanted != nullptr && std::string_view(wanted) == "0") return;
    std::thread([&voices] {
        auto client = std::make_unique<Client>(voices);
        if (openOutput(*client, "Vekko live")) (void)client.release();  // see the header
    }).detach();
}

}  // namespace vekko::platform

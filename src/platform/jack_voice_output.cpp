#include "jack_voice_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include <jack/jack.h>

namespace vekko::platform {

struct JackVoiceOutput::Client {
    LiveVoices& voices;
    jack_client_t* jack = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    std::unique_ptr<VoiceSynth> synth;

    explicit Client(LiveVoices& v) : voices(v) {}
    ~Client() {
        voices.setRunning(false);
        if (jack != nullptr) {
            jack_deactivate(jack);
            jack_client_close(jack);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

namespace {

int process(jack_nframes_t frames, void* arg) {
    auto& client = *static_cast<JackVoiceOutput::Client*>(arg);
    auto* left = static_cast<float*>(jack_port_get_buffer(client.left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(client.right, frames));
    client.voices.render(*client.synth, left, frames);
    std::memcpy(right, left, sizeof(float) * frames);
    return 0;
}

// The server went away: notes go back to the page from now on.
void shutdown(void* arg) { static_cast<JackVoiceOutput::Client*>(arg)->voices.setRunning(false); }

// JACK reports a missing server on standard error; here that is the usual case.
void quiet(const char*) {}

void connectToPlayback(jack_client_t* jack, jack_port_t* left, jack_port_t* right) {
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

}  // namespace

JackVoiceOutput::JackVoiceOutput(std::unique_ptr<Client> client) : client_(std::move(client)) {}

JackVoiceOutput::~JackVoiceOutput() = default;

std::unique_ptr<JackVoiceOutput> JackVoiceOutput::open(LiveVoices& voices, const char* clientName) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    auto client = std::make_unique<Client>(voices);
    jack_status_t status{};
    client->jack = jack_client_open(clientName, JackNoStartServer, &status);
    if (client->jack == nullptr) return nullptr;
    client->synth =
        std::make_unique<VoiceSynth>(jack_get_sample_rate(client->jack), std::random_device{}());
    client->left = jack_port_register(client->jack, "out_1", JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsOutput | JackPortIsTerminal, 0);
    client->right = jack_port_register(client->jack, "out_2", JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsOutput | JackPortIsTerminal, 0);
    if (client->left == nullptr || client->right == nullptr) return nullptr;
    jack_set_process_callback(client->jack, process, client.get());
    jack_on_shutdown(client->jack, shutdown, client.get());
    if (jack_activate(client->jack) != 0) return nullptr;
    connectToPlayback(client->jack, client->left, client->right);
    voices.setRunning(true);
    return std::unique_ptr<JackVoiceOutput>(new JackVoiceOutput(std::move(client)));
}

void startLiveVoiceOutput(LiveVoices& voices) {
    const char* wanted = std::getenv("VEKKO_LIVE_VOICES");
    if (wanted != nullptr && std::string_view(wanted) == "0") return;
    std::thread([&voices] {
        // Kept until the process ends (the server drops the client with it):
        // closing it from an exit handler could wait on the server.
        (void)JackVoiceOutput::open(voices, "Vekko live").release();
    }).detach();
}

}  // namespace vekko::platform

// The shell's threads as the program runs them: calls prepared on the UI thread
// and run on workers, MIDI callbacks on the MIDI system's threads, a rescan on
// a worker and the UI thread's drain. Written for the ThreadSanitizer layer,
// which checks every shared access; the assertions check what arrives.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/command_table.h"
#include "lib/event_channel.h"
#include "lib/midi_inputs.h"

namespace vekko {
namespace {

// The UI thread's main loop, reduced to a queue of posted work.
class UiQueue {
  public:
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            work_.push_back(std::move(work));
        }
        ready_.notify_one();
    }
    // Runs posted work until `done` holds.
    void runUntil(const std::function<bool()>& done) {
        while (!done()) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !work_.empty(); });
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
};

// As the bridge dispatches: prepared on the UI thread, where the staged bytes
// live, run on a worker, answered back on the UI thread. The UI thread keeps
// staging and preparing while workers run.
TEST(WorkerDispatch, CallsRunOnWorkersWhileTheUiThreadStagesAndPreparesMore) {
    CommandTable table;
    table.add({"save_binary_dialog",
               {{"defaultName", ArgType::String}, {"data", ArgType::ByteArray}},
               Affinity::Worker,
               [](Args& a) {
                   const auto bytes = a.takeBytes("data");
                   std::uint64_t sum = 0;
                   for (auto b : bytes) sum += b;
                   return CommandResult::ok({{"name", a.string("defaultName")}, {"sum", sum}});
               }});
    StagedBytes staged;
    UiQueue ui;
    constexpr int kCalls = 40;
    std::map<int, std::string> answers;
    std::vector<std::thread> workers;

    for (int i = 0; i < kCalls; ++i) {
        const std::vector<std::uint8_t> bytes(1000 + i, static_cast<std::uint8_t>(i));
        const auto id = std::get<std::uint64_t>(staged.open(bytes.size()));
        staged.append(id, 0, [&bytes](std::span<std::uint8_t> room) {
            std::copy(bytes.begin(), bytes.end(), room.begin());
            return std::variant<std::size_t, std::string>(bytes.size());
        });
        const std::string message = R"({"cmd":"save_binary_dialog","bytes":{"data":)" +
                                    std::to_string(id) + R"(},"args":{"defaultName":")" +
                                    std::to_string(i) + R"("}})";
        auto call = std::get<PreparedCall>(table.prepare(message, &staged));
        ASSERT_EQ(call.affinity, Affinity::Worker);
        workers.emplace_back([&ui, &answers, i, call = std::move(call)] {
            ui.post([&answers, i, answer = encodeAnswer(call.run())] { answers[i] = answer; });
        });
    }
    ui.runUntil([&] { return answers.size() == kCalls; });
    for (auto& worker : workers) worker.join();

    for (int i = 0; i < kCalls; ++i) {
        const auto answer = nlohmann::json::parse(answers[i]);
        EXPECT_EQ(answer["value"]["name"], std::to_string(i));
        EXPECT_EQ(answer["value"]["sum"], static_cast<std::uint64_t>((1000 + i) * i));
    }
}

// A MIDI system whose sources each play on a thread of their own, as the real
// one calls back on its threads. Closing a port waits for its callback to be
// idle, as the MIDI layer promises.
class ThreadedMidiSystem : public MidiSystem {
  public:
    explicit ThreadedMidiSystem(std::size_t sources) : sources_(sources) {}

    class Port : public MidiPort {
      public:
        Port(ThreadedMidiSystem& system, std::size_t source, MidiInbox& inbox)
            : system_(system), source_(source), inbox_(inbox) {
            std::lock_guard<std::mutex> guard(system_.mutex_);
            system_.open_.push_back(this);
        }
        ~Port() override {
            std::lock_guard<std::mutex> guard(system_.mutex_);
            std::erase(system_.open_, this);
        }
        std::size_t source() const { return source_; }
        void deliver(const std::uint8_t* bytes) { inbox_.receive(bytes, 3); }

      private:
        ThreadedMidiSystem& system_;
        std::size_t source_;
        MidiInbox& inbox_;
    };

    class Client : public MidiClient {
      public:
        explicit Client(ThreadedMidiSystem& system) : system_(system) {}
        std::size_t sourceCount() override { return system_.sources_; }
        std::optional<std::string> sourceName(std::size_t index) override {
            return "Source " + std::to_string(index);
        }
        std::unique_ptr<MidiPort> connect(const std::string&, const MidiSourceRef& source,
                                          MidiInbox& inbox) override {
            return std::make_unique<Port>(system_, source.index, inbox);
        }

      private:
        ThreadedMidiSystem& system_;
    };

    std::unique_ptr<MidiClient> createProbeClient(const std::string&) override {
        return std::make_unique<Client>(*this);
    }
    std::unique_ptr<MidiClient> createClient(const std::string&) override {
        return std::make_unique<Client>(*this);
    }

    // Source `source` plays control change `count` (spread over number and value)
    // into whichever port is connected to it now; a message without a port is lost.
    void play(std::size_t source, int count) {
        const std::uint8_t bytes[] = {0xB0, static_cast<std::uint8_t>(count / 128),
                                      static_cast<std::uint8_t>(count % 128)};
        std::lock_guard<std::mutex> guard(mutex_);
        for (Port* port : open_) {
            if (port->source() == source) port->deliver(bytes);
        }
    }

  private:
    std::size_t sources_;
    std::mutex mutex_;  // held by a callback in flight and by a closing port
    std::vector<Port*> open_;
};

// Rescans on workers while every source plays and the UI thread drains on each
// wake-up, as the program runs them: each port's events keep their order, and
// none arrives malformed.
TEST(MidiThreads, RescansOnWorkersWhileSourcesPlayAndTheUiThreadDrains) {
    constexpr std::size_t kSources = 3;
    constexpr int kMessages = 3000;  // per source
    ThreadedMidiSystem system(kSources);
    WakeSignal wake;
    MidiHost host{system, wake};
    MidiState state;
    EventChannel events{nullptr};
    CommandTable table;
    addMidiCommands(table, host, state);
    connect_all_midi_inputs(host, state);

    std::atomic<int> playing{kSources};
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < kSources; ++s) {
        threads.emplace_back([&system, &playing, s] {
            for (int i = 0; i < kMessages; ++i) {
                system.play(s, i);
                if (i % 100 == 0) std::this_thread::yield();
            }
            --playing;
        });
    }
    std::atomic<int> rescans{0};
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            auto call = std::get<PreparedCall>(table.prepare(R"({"cmd":"refresh_midi_inputs"})"));
            const CommandResult result = call.run();
            EXPECT_FALSE(result.error) << *result.error;
            EXPECT_EQ(result.value.size(), kSources);
            ++rescans;
        }
    });

    std::map<std::string, int> last;  // per port, the last count seen
    std::size_t received = 0;
    // As the main loop: asleep on the wake-up descriptor until a callback raises it.
    const auto drain = [&] {
        pollfd watched{wake.fd(), POLLIN, 0};
        poll(&watched, 1, 10);
        wake.consume();
        drainMidiInputs(state, events);
        const std::string batch = events.takeBatch();
        if (batch.empty()) return;
        for (const auto& record : nlohmann::json::parse(batch)) {
            const auto& payload = record["payload"];
            ASSERT_EQ(record["event"], "midi-cc");
            const int count = payload["cc"].get<int>() * 128 + payload["value"].get<int>();
            const std::string port = payload["port"];
            if (last.contains(port)) {
                EXPECT_GT(count, last[port]) << port;
            }
            last[port] = count;
            ++received;
        }
    };
    while (playing > 0 || rescans < 20) drain();
    for (auto& thread : threads) thread.join();
    // A source may have played all its messages while a rescan had its port
    // closed (or the ring was full), so its events could all be gone; once the
    // rescans are over, one more from each must arrive.
    for (std::size_t s = 0; s < kSources; ++s) system.play(s, kMessages);
    drain();
    EXPECT_EQ(last.size(), kSources);
    EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace vekko

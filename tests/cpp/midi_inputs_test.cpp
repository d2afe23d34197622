/*
 * Tests the way from a MIDI source to a page event against a MIDI system held in memory. A rescan
 * closes the old connections, probes for sources and opens a client and port for each; a port
 * feeds its inbox, which raises the wake signal, and draining turns the waiting messages into a
 * JSON batch. The log of the fake shows the order of these steps, and its list of open ports lets
 * a test play the part of the MIDI thread. The later tests use the inbox alone, across threads
 * too, and check how the MIDI API is chosen.
 */
#include "lib/midi_inputs.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/midi_decoder.h"

namespace vekko {
namespace {

// A MIDI system in memory. Every client, connection and close is logged so a
// test can check the order of a rescan; open ports can be fed messages.
class FakeMidiSystem : public MidiSystem {
  public:
    // One input as the system would list it. The flags make reading its name or connecting to it
    // fail, while it still counts as a source.
    struct Source {
        std::string name;
        bool nameFails = false;
        bool connectFails = false;
    };
    std::vector<Source> sources;
    bool probeFails = false;
    // An entry is removed when it is used, so the same client name succeeds on the next attempt.
    std::vector<std::string> refusedClients;  // client names whose creation fails
    std::string throwOnClient;                // client name whose creation throws
    std::vector<std::string> log;

    class Port : public MidiPort {
      public:
        // Keeps references to the system and the inbox, so both must outlive the port.
        Port(FakeMidiSystem& system, std::string client, MidiInbox& inbox)
            : system_(system), client_(std::move(client)), inbox_(inbox) {}
        // Takes itself off the open list, so that list holds no pointer to a destroyed port.
        ~Port() override {
            system_.log.push_back("close " + client_);
            std::erase(system_.open, this);
        }
        // Delivers a message on the calling thread, as if it had just arrived; a time of 0 means
        // it has no stamp.
        void send(std::vector<std::uint8_t> bytes, double receivedAtMs = 0) {
            inbox_.receive(bytes.data(), bytes.size(), receivedAtMs);
        }

      private:
        FakeMidiSystem& system_;
        std::string client_;
        MidiInbox& inbox_;
    };
    // Pointers without ownership: the port belongs to whoever received it from connect().
    std::vector<Port*> open;  // in the order they were opened

    class Client : public MidiClient {
      public:
        Client(FakeMidiSystem& system, std::string name)
            : system_(system), name_(std::move(name)) {}
        // Reads the list afresh, so a change a test makes to `sources` shows at the next rescan.
        std::size_t sourceCount() override { return system_.sources.size(); }
        std::optional<std::string> sourceName(std::size_t index) override {
            // A wrong index throws here instead of reading past the list.
            const Source& source = system_.sources.at(index);
            if (source.nameFails) return std::nullopt;
            return source.name;
        }
        std::unique_ptr<MidiPort> connect(const std::string& portName, const MidiSourceRef& source,
                                          MidiInbox& inbox) override {
            const Source& wanted = system_.sources.at(source.index);
            // Logged before the refusal below, so failed attempts appear too. A line reads
            // "connect Vekko-2 vekko-in <- Pad Controller#1", where the number counts earlier
            // sources of the same name from 0.
            system_.log.push_back("connect " + name_ + " " + portName + " <- " + wanted.name + "#" +
                                  std::to_string(source.occurrence));
            if (wanted.connectFails) return nullptr;
            auto port = std::make_unique<Port>(system_, name_, inbox);
            system_.open.push_back(port.get());
            return port;
        }

      private:
        FakeMidiSystem& system_;
        std::string name_;
    };

    std::unique_ptr<MidiClient> createProbeClient(const std::string& name) override {
        // The probe is logged even when it is about to fail, unlike createClient(), which logs
        // after its checks and so lists just the clients it made.
        log.push_back("probe " + name);
        if (probeFails) return nullptr;
        return std::make_unique<Client>(*this, name);
    }
    std::unique_ptr<MidiClient> createClient(const std::string& name) override {
        if (name == throwOnClient) throw std::runtime_error("MIDI system fell over");
        if (std::erase(refusedClients, name) > 0) return nullptr;  // refused once
        log.push_back("client " + name);
        return std::make_unique<Client>(*this, name);
    }
};

// The order of the members matters. Ports write to the system's log and open list when they are
// destroyed, so `system` comes before `state`, which owns the connections.
struct MidiFixture : ::testing::Test {
    FakeMidiSystem system;
    WakeSignal wake;
    MidiHost host{system, wake};
    MidiState state;
    EventChannel events{nullptr};

    MidiScan rescan() { return connect_all_midi_inputs(host, state); }

    // The events the page would get now, as the JSON text of the batch.
    std::string drained() {
        // Drains first, then empties the channel, so each call returns what came in since the last
        // one, or an empty string if nothing did.
        drainMidiInputs(state, events);
        return events.takeBatch();
    }

    // Looks without waiting and without consuming, so the signal stays raised until consume() is
    // called.
    bool woken() {
        pollfd watched{wake.fd(), POLLIN, 0};
        return poll(&watched, 1, 0) == 1;
    }
};

using Names = std::vector<std::string>;

TEST_F(MidiFixture, ConnectsEverySourceInOrderKeepingDuplicates) {
    system.sources = {{"Pad Controller"}, {"Keys"}, {"Pad Controller"}};
    const MidiScan scan = rescan();
    EXPECT_FALSE(scan.error);
    EXPECT_EQ(scan.names, (Names{"Pad Controller", "Keys", "Pad Controller"}));
    // Client numbers follow the order of the sources. The two sources of the same name are told
    // apart by their occurrence, #0 and #1.
    EXPECT_EQ(system.log, (Names{"probe Vekko-probe", "client Vekko-0",
                                 "connect Vekko-0 vekko-in <- Pad Controller#0", "client Vekko-1",
                                 "connect Vekko-1 vekko-in <- Keys#0", "client Vekko-2",
                                 "connect Vekko-2 vekko-in <- Pad Controller#1"}));

    // Both sources of the same name report under it.
    system.open[0]->send({0x99, 0x24, 0x64});
    system.open[2]->send({0x90, 0x26, 0x01});
    EXPECT_EQ(
        drained(),
        R"([{"event":"midi-note","payload":{"port":"Pad Controller","channel":10,"note":36,"velocity":100}},)"
        R"({"event":"midi-note","payload":{"port":"Pad Controller","channel":1,"note":38,"velocity":1}}])");
}

// Client numbers count the connections made, not the positions in the source list. With the first
// source skipped, Pad Controller at position 1 still becomes Vekko-0 and Keys becomes Vekko-1.
TEST_F(MidiFixture, SkippedSourcesUseUpNoNumber) {
    struct Case {
        const char* why;
        bool connectFails;
        std::vector<std::string> refusedClients;
    };
    for (const Case& c :
         {Case{"port refused", true, {}}, Case{"client refused", false, {"Vekko-0"}}}) {
        SCOPED_TRACE(c.why);
        system.sources = {{"Broken", false, c.connectFails}, {"Pad Controller"}, {"Keys"}};
        // Refuses Vekko-0 once: the first source loses its client, and the second then gets that
        // same name.
        system.refusedClients = c.refusedClients;
        // Without this, the lines of the first case could satisfy the search in the second.
        system.log.clear();
        EXPECT_EQ(rescan().names, (Names{"Pad Controller", "Keys"}));
        for (const char* line : {"connect Vekko-0 vekko-in <- Pad Controller#0",
                                 "connect Vekko-1 vekko-in <- Keys#0"}) {
            EXPECT_NE(std::ranges::find(system.log, line), system.log.end()) << line;
        }
        // Still two in the second case, because the rescan closed the pair opened by the first.
        EXPECT_EQ(system.open.size(), 2u);
    }
}

TEST_F(MidiFixture, UnreadableNameBecomesUnknownMidiInput) {
    // The second field makes reading the name fail, so "hidden" must not show up anywhere.
    system.sources = {{"hidden", true}};
    EXPECT_EQ(rescan().names, (Names{"Unknown MIDI Input"}));
    // 0xB2 is a control change for channel 3, because channels count from 1 for the page.
    system.open[0]->send({0xB2, 0x07, 0x00});
    EXPECT_EQ(
        drained(),
        R"([{"event":"midi-cc","payload":{"port":"Unknown MIDI Input","channel":3,"cc":7,"value":0}}])");
}

TEST_F(MidiFixture, RescanClosesTheOldConnectionsFirstAndDropsTheirPendingMessages) {
    system.sources = {{"Pad Controller"}, {"Keys"}};
    rescan();
    system.open[0]->send({0x90, 0x24, 0x64});  // arrives, then the rescan starts
    system.log.clear();
    EXPECT_EQ(rescan().names, (Names{"Pad Controller", "Keys"}));
    // Both closes come before the probe, so an old connection is never open beside a new one.
    EXPECT_EQ(system.log, (Names{"close Vekko-0", "close Vekko-1", "probe Vekko-probe",
                                 "client Vekko-0", "connect Vekko-0 vekko-in <- Pad Controller#0",
                                 "client Vekko-1", "connect Vekko-1 vekko-in <- Keys#0"}));
    // The message sent before the rescan was waiting in an inbox that went away with its
    // connection.
    EXPECT_EQ(drained(), "");
    // The old ports left the list when they closed, so index 1 is the new Keys port.
    system.open[1]->send({0x90, 0x30, 0x40});
    EXPECT_NE(drained().find(R"("port":"Keys")"), std::string::npos);
}

TEST_F(MidiFixture, ProbeFailureLeavesNothingOpenUntilTheNextGoodRescan) {
    system.sources = {{"Pad Controller"}};
    rescan();
    system.probeFails = true;
    // The old connection is closed before the probe is tried, so a failed probe leaves no
    // connection at all rather than the previous one.
    const MidiScan failed = rescan();
    EXPECT_EQ(failed.error, "MIDI support could not be initialized");
    EXPECT_TRUE(failed.names.empty());
    EXPECT_TRUE(state.connections.empty());
    EXPECT_TRUE(system.open.empty());

    system.probeFails = false;
    // A reported failure does not block the next attempt, unlike an exception in mid-rescan, which
    // the poison test covers.
    EXPECT_EQ(rescan().names, (Names{"Pad Controller"}));
}

TEST_F(MidiFixture, NoSourceAnswersAnEmptyListNotAnError) {
    const MidiScan scan = rescan();
    // Having no device plugged in is an ordinary result, so the error stays unset.
    EXPECT_FALSE(scan.error);
    EXPECT_TRUE(scan.names.empty());
}

TEST_F(MidiFixture, ARescanThatDiesPoisonsTheLock) {
    system.sources = {{"Pad Controller"}, {"Keys"}};
    // The first source connects, then creating the second client throws, which ends the rescan
    // halfway.
    system.throwOnClient = "Vekko-1";
    EXPECT_THROW(rescan(), std::runtime_error);
    // What was connected before the exception stays in the state.
    ASSERT_EQ(state.connections.size(), 1u);

    system.throwOnClient.clear();
    // The system works again by now, but the state is marked as unreliable, so the rescan is
    // refused before it closes or opens anything.
    const MidiScan refused = rescan();
    EXPECT_EQ(refused.error, "MIDI state lock failed");
    EXPECT_EQ(state.connections.size(), 1u);  // unchanged
    EXPECT_EQ(system.open.size(), 1u);
}

TEST_F(MidiFixture, RefreshCommandAnswersTheNamesOrTheError) {
    CommandTable table;
    addMidiCommands(table, host, state);
    // Goes through the same JSON text a page would send; std::get throws if the table did not
    // accept the command.
    auto call = [&table] {
        auto prepared = table.prepare(R"({"cmd":"refresh_midi_inputs"})");
        return std::get<PreparedCall>(prepared).run();
    };
    system.sources = {{"Pad Controller"}, {"Keys"}};
    CommandResult ok = call();
    EXPECT_EQ(encodeAnswer(ok), R"({"ok":true,"value":["Pad Controller","Keys"]})");

    // With the sources gone the answer is an empty list, still marked ok.
    system.sources.clear();
    EXPECT_EQ(encodeAnswer(call()), R"({"ok":true,"value":[]})");

    system.sources = {{"Pad Controller"}};
    // The command turns the exception into an error answer instead of letting it escape. That call
    // reports the cause; the one after it finds the poisoned lock.
    system.throwOnClient = "Vekko-0";
    EXPECT_EQ(call().error, "MIDI system fell over");  // the dying call says why
    system.throwOnClient.clear();
    EXPECT_EQ(call().error, "MIDI state lock failed");
}

TEST_F(MidiFixture, DecodesOnlyNoteOnsAndControlChanges) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* payload;      // null: no event
        double receivedAtMs = 0;  // the arrival stamp, 0: none
    };
    // The low half of the status byte is the channel less one, so 0x9F is channel 16. A note-on
    // with velocity 0 is MIDI's other form of note-off and gives no event. After a running status
    // the first note alone is reported. The stamped control change expects the same payload as an
    // unstamped one, as only notes carry the time.
    const Case cases[] = {
        {"note-on", {0x99, 0x24, 0x64}, R"({"port":"P","channel":10,"note":36,"velocity":100})"},
        {"note-on, channel 16",
         {0x9F, 0x7F, 0x7F},
         R"({"port":"P","channel":16,"note":127,"velocity":127})"},
        {"note-on, velocity 0", {0x90, 0x24, 0x00}, nullptr},
        {"note-off", {0x80, 0x24, 0x40}, nullptr},
        {"poly pressure", {0xA0, 0x24, 0x40}, nullptr},
        {"control change, value 0",
         {0xB0, 0x07, 0x00},
         R"({"port":"P","channel":1,"cc":7,"value":0})"},
        {"program change", {0xC5, 0x10}, nullptr},
        {"channel pressure", {0xD0, 0x10}, nullptr},
        {"pitch bend", {0xE0, 0x00, 0x40}, nullptr},
        {"sysex", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, nullptr},
        {"song position", {0xF2, 0x10, 0x00}, nullptr},
        {"clock", {0xF8}, nullptr},
        {"active sensing", {0xFE}, nullptr},
        {"short note-on", {0x90, 0x24}, nullptr},
        {"running status after the first",
         {0x90, 0x24, 0x64, 0x26, 0x50},
         R"({"port":"P","channel":1,"note":36,"velocity":100})"},
        // Notes carry their arrival, so the page can place a hit late in coming.
        {"note-on, stamped",
         {0x99, 0x24, 0x64},
         R"({"port":"P","channel":10,"note":36,"velocity":100,"receivedAt":1797480000123.25})",
         1797480000123.25},
        {"control change, stamped",
         {0xB0, 0x07, 0x00},
         R"({"port":"P","channel":1,"cc":7,"value":0})",
         1797480000123.25},
    };
    system.sources = {{"P"}};
    rescan();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One connection serves all cases; draining after each keeps a case's events out of the
        // next batch.
        system.open[0]->send(c.bytes, c.receivedAtMs);
        const std::string batch = drained();
        if (c.payload == nullptr) {
            EXPECT_EQ(batch, "");
        } else {
            // Parsed just to count the records. The search below includes the payload's closing
            // brace, so an extra key at its end would fail the case too.
            const auto records = nlohmann::json::parse(batch);
            ASSERT_EQ(records.size(), 1u);
            // Compare the text: key order matters to the page.
            EXPECT_NE(batch.find(std::string(R"("payload":)") + c.payload), std::string::npos)
                << batch;
        }
    }
}

TEST_F(MidiFixture, WakesOncePerBatchAndAgainAfterConsuming) {
    system.sources = {{"P"}};
    rescan();
    // The rescan raises the signal itself, so it is cleared before the messages are tested.
    wake.consume();
    EXPECT_FALSE(woken());
    system.open[0]->send({0xB0, 1, 1});
    system.open[0]->send({0xB0, 1, 2});
    EXPECT_TRUE(woken());
    wake.consume();
    EXPECT_FALSE(woken());  // one byte for the whole batch
    // One wake-up stands for both messages, so a drain has to take all that is waiting, not one
    // message per wake-up.
    EXPECT_EQ(drainMidiInputs(state, events).events, 2u);
    system.open[0]->send({0xB0, 1, 3});
    // A message after the drain must raise the signal again, or the main loop would sleep through
    // it.
    EXPECT_TRUE(woken());
}

// A rescan runs on a worker; the UI thread's drain must neither wait for it
// nor lose what it could not take, and the rescan's end wakes it up again.
TEST_F(MidiFixture, DrainStandsAsideWhileARescanHoldsTheLock) {
    system.sources = {{"P"}};
    rescan();
    EXPECT_TRUE(woken());  // the rescan's own wake-up
    wake.consume();
    system.open[0]->send({0x90, 0x24, 0x64});
    // `locked` tells this thread that the lock is taken; `release` tells the other thread to let
    // go. No sleeping is needed to get the overlap.
    std::promise<void> locked, release;
    std::thread rescanner([&] {
        // Stands in for a running rescan by holding the same mutex.
        std::lock_guard<std::mutex> guard(state.lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // A drain that waited for the lock would hang here for good, since the release comes after it.
    EXPECT_EQ(drainMidiInputs(state, events).events, 0u);
    release.set_value();
    rescanner.join();
    // The message stayed in its inbox through the failed attempt and is delivered now.
    EXPECT_EQ(drainMidiInputs(state, events).events, 1u);
}

TEST(MidiInbox, RefusesMessagesWhenFullAndCountsThem) {
    WakeSignal wake;
    MidiInbox inbox(wake);
    const std::uint8_t cc[] = {0xB0, 1, 0};
    // The inbox keeps the first kCapacity messages and refuses the last five; older ones are not
    // pushed out.
    for (std::size_t i = 0; i < MidiInbox::kCapacity + 5; ++i) inbox.receive(cc, sizeof cc);
    EXPECT_EQ(inbox.takeDropped(), 5u);
    // Reading the count resets it, so the same loss is not reported twice.
    EXPECT_EQ(inbox.takeDropped(), 0u);
    // Draining returns how many messages it handed over and frees their room.
    EXPECT_EQ(inbox.drain([](const MidiMessage&) {}), MidiInbox::kCapacity);
    inbox.receive(cc, sizeof cc);  // room again
    EXPECT_EQ(inbox.drain([](const MidiMessage&) {}), 1u);
}

// A MIDI thread feeding one inbox while this thread sleeps on the wake-up
// descriptor, as the main loop does: every message arrives, in order, and no
// wake-up is lost (a lost one would leave poll() waiting).
TEST(MidiInbox, HandsEveryMessageAcrossThreadsInOrder) {
    WakeSignal wake;
    MidiInbox inbox(wake);
    constexpr int kMessages = 6000;  // below the capacity: none may be refused
    std::thread producer([&inbox] {
        for (int i = 0; i < kMessages; ++i) {
            // The running number is split into two values below 128, as MIDI data bytes require:
            // 300 becomes 44 and 2, and 44 + 128 * 2 gives 300 again. The highest number, 5999,
            // gives 111 and 46.
            const std::uint8_t bytes[] = {0xB0, static_cast<std::uint8_t>(i % 128),
                                          static_cast<std::uint8_t>(i / 128)};
            inbox.receive(bytes, sizeof bytes);
            // Lets the other thread in now and then, so that draining and receiving overlap.
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    int next = 0;
    while (next < kMessages) {
        pollfd watched{wake.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&watched, 1, 5000), 1) << "wake-up lost after " << next;
        // The signal must be consumed before the drain. The other way round, a message arriving
        // between the two would have its wake-up cleared while it still sat in the inbox.
        wake.consume();
        inbox.drain([&next](const MidiMessage& m) {
            // A lost, doubled or swapped message would break the count here.
            EXPECT_EQ(m.bytes[1] + 128 * m.bytes[2], next);
            ++next;
        });
    }
    producer.join();
    EXPECT_EQ(inbox.takeDropped(), 0u);
}

TEST(MidiApiChoice, SettingWinsElsePlatformOrder) {
#ifdef __APPLE__
    const std::vector<MidiApi> platform{MidiApi::CoreMidi};
#else
    // Order counts: ALSA is tried before JACK.
    const std::vector<MidiApi> platform{MidiApi::Alsa, MidiApi::Jack};
#endif
    struct Case {
        const char* setting;
        std::vector<MidiApi> expected;
        bool warns;
    };
    // A null and an empty setting both mean the platform's order, without a warning. A known name
    // gives that API alone, whatever its letter case, and "core" is accepted on any platform. An
    // unknown name falls back to the platform's order and is the one case that warns.
    for (const Case& c :
         {Case{nullptr, platform, false}, Case{"", platform, false},
          Case{"jack", {MidiApi::Jack}, false}, Case{"ALSA", {MidiApi::Alsa}, false},
          Case{"core", {MidiApi::CoreMidi}, false}, Case{"pipewire", platform, true}}) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        const MidiApiChoice choice = chooseMidiApis(c.setting);
        EXPECT_EQ(choice.candidates, c.expected);
        EXPECT_EQ(!choice.warning.empty(), c.warns);
    }
}

}  // namespace
}  // namespace vekko

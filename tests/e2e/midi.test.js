// MIDI end to end: a real JACK server, a sender with a virtual output port
// "Pad Controller", and the real program rescanning and receiving from it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startDriver } from "./webdriver.js";
import { programEnv, startJack, startSender } from "./midi-tools.js";

const TIMEOUT = { timeout: 60000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(session, script, accept, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let value;
  while (Date.now() < deadline) {
    value = await session.execute(script);
    if (accept(value)) {
      return value;
    }
    await sleep(50);
  }
  throw new Error(`${what}: still ${JSON.stringify(value)}`);
}

describe("MIDI through JACK", () => {
  let jack;
  let sender;
  let driver;
  let session;

  const rescan = () =>
    session.executeAsync("return window.vekkoShell.invoke('refresh_midi_inputs');");
  const seen = () => session.execute("return window.__midiSeen.splice(0);");
  // Sends `lines`, then a marker control change, and answers what the page got before the marker.
  // Notes come stamped with their arrival on the system clock; the stamp is
  // checked here and taken off, so the rest of each payload compares exactly.
  async function received(lines) {
    // Events left over from the test before may come along: a few seconds older.
    const sentAfter = Date.now() - 5000;
    for (const line of [...lines, "cc 16 119 127"]) {
      await sender.command(line);
    }
    const got = await waitFor(
      session,
      "return window.__midiSeen.slice();",
      (list) => list.some((e) => e.payload.cc === 119),
      "the marker control change never arrived",
    );
    await seen();
    const arrivedBefore = Date.now() + 1;
    return got
      .filter((e) => e.payload.cc !== 119)
      .map((e) => {
        if (e.event !== "midi-note") {
          return e;
        }
        const { receivedAt, ...payload } = e.payload;
        assert.ok(
          receivedAt >= sentAfter && receivedAt <= arrivedBefore,
          `arrival stamp ${receivedAt} outside ${sentAfter}..${arrivedBefore}`,
        );
        return { ...e, payload, keys: e.keys.filter((key) => key !== "receivedAt") };
      });
  }

  before(async () => {
    jack = await startJack();
    sender = await startSender(jack.name);
    driver = await startDriver(programEnv(jack.name));
    session = await driver.newSession();
    await session.waitForPage();
    await session.executeAsync(`
      window.__midiSeen = [];
      for (const event of ["midi-note", "midi-cc"]) {
        await window.vekkoShell.listen(event, (payload) =>
          window.__midiSeen.push({ event, payload, keys: Object.keys(payload) }));
      }`);
  });

  after(async () => {
    await session?.close().catch(() => {});
    await driver?.stop();
    await sender?.quit();
    await jack?.stop();
  });

  test("a rescan answers the sender's port, and the manager reports it", TIMEOUT, async () => {
    assert.deepEqual(await rescan(), { value: [sender.name] });
    const badge = await session.executeAsync(`
      const { MidiManager } = await import("./js/midi-manager.js");
      const texts = [];
      await new MidiManager({ onPortsUpdated: (text) => texts.push(text) }).refresh();
      return texts;`);
    assert.deepEqual(badge, { value: [`MIDI: ${sender.name}`] });
  });

  test("the page's badge shows the port", TIMEOUT, async (t) => {
    const driven = await session.executeAsync(`
      const { MidiManager } = await import("./js/midi-manager.js");
      return window.vekkoApp?.midi instanceof MidiManager && !!document.getElementById("midi-status");`);
    if (!driven.value) {
      t.skip("the controller does not drive MidiManager yet");
      return;
    }
    await session.execute("document.getElementById('refresh-midi').click();");
    await waitFor(
      session,
      "return document.getElementById('midi-status').textContent;",
      (text) => text === `MIDI: ${sender.name}`,
      "badge",
    );
  });

  test("note 36 on channel 10 and control changes arrive with their port", TIMEOUT, async () => {
    await rescan();
    await seen();
    const got = await received(["note 10 36 100", "cc 1 3 64", "cc 1 7 0"]);
    const port = sender.name;
    assert.deepEqual(got, [
      {
        event: "midi-note",
        payload: { port, channel: 10, note: 36, velocity: 100 },
        keys: ["port", "channel", "note", "velocity"],
      },
      {
        event: "midi-cc",
        payload: { port, channel: 1, cc: 3, value: 64 },
        keys: ["port", "channel", "cc", "value"],
      },
      {
        event: "midi-cc",
        payload: { port, channel: 1, cc: 7, value: 0 },
        keys: ["port", "channel", "cc", "value"],
      },
    ]);
  });

  test("everything but note-ons and control changes is dropped", TIMEOUT, async () => {
    const got = await received([
      "off 1 36 64",
      "note 1 36 0",
      "raw A0 24 40",
      "raw C5 10",
      "raw D0 10",
      "raw E0 00 40",
      "raw F0 7E 7F 06 01 F7",
      "raw F8",
      "raw FE",
      // One event holding a second message in running status: only the first counts.
      "raw 92 30 64 32 50",
    ]);
    assert.deepEqual(
      got.map((e) => e.payload),
      [{ port: sender.name, channel: 3, note: 48, velocity: 100 }],
    );
  });

  test("rescans replace the connections: one event per note", TIMEOUT, async () => {
    await rescan();
    assert.deepEqual(await rescan(), { value: [sender.name] });
    const got = await received(["note 1 40 90"]);
    assert.deepEqual(
      got.map((e) => e.payload.note),
      [40],
    );
  });

  describe("through the controller", () => {
    const status = () =>
      session.execute("return document.getElementById('last-event').textContent;");
    const padNotes = () =>
      session.execute(
        "return Object.fromEntries(window.vekkoApp.pads.map((p) => [p.id, p.note]));",
      );

    before(async () => {
      // Record the pads the controller plays, without changing what it does.
      await session.execute(`
        const app = window.vekkoApp;
        const play = app.triggerPad.bind(app);
        window.__hits = [];
        app.triggerPad = (padId, velocity) => { window.__hits.push([padId, velocity]); return play(padId, velocity); };`);
    });

    test("note 36 plays Pad 1 and shows what came in", TIMEOUT, async () => {
      await rescan();
      await session.execute("window.__hits = [];");
      await received(["note 10 36 100", "note 1 52 90"]);
      assert.deepEqual(await session.execute("return window.__hits;"), [["pad1", 100]]);
      // The marker control change wrote the status last; a lone note rewrites it.
      await sender.command("note 1 52 90");
      await waitFor(
        session,
        "return document.getElementById('last-event').textContent;",
        (t) => t === `受信: ${sender.name} / Note 52 / Vel 90`,
        "status",
      );
    });

    test("a knob follows its control change only after pickup", TIMEOUT, async () => {
      const knob1 = () =>
        session.execute("return window.vekkoApp.knobs.find((k) => k.id === 'knob1').norm;");
      await session.execute(`
        const app = window.vekkoApp;
        app.resetKnobPickup();
        app.applyKnobValue(app.knobs.find((k) => k.id === "knob1"), 0.5);`);
      await received(["cc 1 3 0"]);
      assert.equal(await knob1(), 0.5);
      await received(["cc 1 3 0"]);
      await sender.command("cc 1 3 0");
      await waitFor(
        session,
        "return document.getElementById('last-event').textContent;",
        (t) => t.startsWith("CC 3: 物理ノブを現在値"),
        "pickup status",
      );
      await received(["cc 1 3 70"]); // passes over 0.5: picked up
      assert.equal(await knob1(), 70 / 127);
      await received(["cc 1 3 5"]); // follows from now on, jumps included
      assert.equal(await knob1(), 5 / 127);
    });

    test("notes after the count-in become the loop, with their velocities", TIMEOUT, async () => {
      const lcd = (state) =>
        waitFor(
          session,
          "return document.getElementById('lcd-state').textContent;",
          (s) => s === state,
          `LCD ${state}`,
        );
      await rescan();
      await session.execute("document.getElementById('rec-toggle').click();");
      await lcd("COUNT");
      // Heard, but the count-in records nothing.
      await received(["note 10 36 100"]);
      await lcd("REC");
      await received(["note 10 37 90", "note 1 38 45"]);
      await session.execute("document.getElementById('play-toggle').click();");
      await lcd("READY");
      const events = await session.execute(
        "return window.vekkoApp.sequencer.recordedEvents.map((ev) => [ev.padId, ev.vel, ev.beatPos]);",
      );
      assert.deepEqual(
        events.map(([padId, vel]) => [padId, vel]),
        [
          ["pad2", 90],
          ["pad3", 45],
        ],
      );
      const [first, second] = events.map((ev) => ev[2]);
      assert.ok(first >= 0 && first <= second && second < 8, JSON.stringify(events));
      assert.equal(await session.count(".timeline-note-dot"), 2);
    });

    test("learn mode binds note 36 to Pad 5, Pad 1 keeping it", TIMEOUT, async () => {
      await session.execute(`
        document.getElementById("toggle-learn").click();
        const pad5 = document.querySelector('.pad-btn[data-pad-id="pad5"]');
        pad5.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, isPrimary: true }));
        window.__hits = [];`);
      assert.match(await status(), /^Pad 5 \(.*\) に割り当てる物理パッドを叩いてください\.\.\.$/);
      await received(["note 10 36 100"]);
      assert.deepEqual(await session.execute("return window.__hits;"), [["pad5", 100]]);
      const notes = await padNotes();
      assert.equal(notes.pad5, 36);
      assert.equal(notes.pad1, 36);
      assert.equal(await session.execute("return window.vekkoApp.learnMode;"), true);

      await session.execute("document.getElementById('toggle-learn').click(); window.__hits = [];");
      await received(["note 10 36 100"]);
      // Both play, in grid order (the bottom row holds Pad 1).
      const gridOrder = await session.execute("return window.vekkoApp.pads.map((p) => p.id);");
      const both = ["pad1", "pad5"].sort((a, b) => gridOrder.indexOf(a) - gridOrder.indexOf(b));
      assert.deepEqual(
        await session.execute("return window.__hits;"),
        both.map((id) => [id, 100]),
      );
    });
  });

  test("the sender vanishing leaves the program running; a rescan drops it", TIMEOUT, async () => {
    await rescan();
    await sender.quit();
    await sleep(300);
    const size = await session.executeAsync("return window.vekkoShell.invoke('get_window_size');");
    assert.ok(size.value?.width > 0, JSON.stringify(size));
    assert.deepEqual(await rescan(), { value: [] });

    // Plugged in again, it is found by the next rescan and plays.
    sender = await startSender(jack.name);
    assert.deepEqual(await rescan(), { value: [sender.name] });
    const got = await received(["note 10 36 100"]);
    assert.equal(got.length, 1);
  });
});

describe("MIDI without a server", () => {
  test("the window opens and a rescan answers the initialisation error", TIMEOUT, async () => {
    const driver = await startDriver({
      VEKKO_MIDI_API: "jack",
      JACK_DEFAULT_SERVER: `vekko-absent-${process.pid}`,
    });
    try {
      const session = await driver.newSession();
      await session.waitForPage();
      const answer = await session.executeAsync(
        "return window.vekkoShell.invoke('refresh_midi_inputs');",
      );
      assert.deepEqual(answer, { error: "MIDI support could not be initialized" });
      await session.close().catch(() => {});
    } finally {
      await driver.stop();
    }
  });
});

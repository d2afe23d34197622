// MIDI on the page: notes play pads, control changes move knobs with pickup,
// learn mode binds, and the badge reports the shell's inputs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 30000 };
const LEARN_ON = "割当モード: パッドを選んで物理パッドを叩く / ノブを選んで物理ノブを回す";
const env = useBrowser();

// The app with the fake shell answering the rescan, and the engine's triggers recorded.
async function start(answers = { refresh_midi_inputs: { value: ["Pad Controller"] } }) {
  const opened = await openPage(env.browser, env.url, { answers });
  await opened.page.evaluate(async () => {
    await window.vekkoApp.ready;
    window.__played = [];
    window.vekkoApp.audio.triggerSynth = (synth, vel) => window.__played.push([synth, vel]);
  });
  return opened;
}

// Knobs redraw on the next frame after a control change.
const emit = (page, event, payload) =>
  page.evaluate(
    async ([e, p]) => {
      window.__fakeShell.emit(e, p);
      await new Promise((r) => requestAnimationFrame(() => r()));
    },
    [event, payload],
  );
const played = (page) => page.evaluate(() => window.__played.splice(0));
const status = (page) => page.textContent("#last-event");
const knob = (page, id) =>
  page.evaluate((k) => ({ ...window.vekkoApp.knobs.find((x) => x.id === k) }), id);

test("the badge shows the shell's inputs, and failures", TIMEOUT, async () => {
  const { page, context } = await start();
  await page.waitForFunction(
    () => document.getElementById("midi-status").textContent !== "MIDI: 確認中...",
  );
  assert.equal(await page.textContent("#midi-status"), "MIDI: Pad Controller");
  await page.evaluate(() =>
    window.__fakeShell.setAnswer("refresh_midi_inputs", {
      error: "MIDI support could not be initialized",
    }),
  );
  await page.click("#refresh-midi");
  await page.waitForFunction(
    () => document.getElementById("midi-status").textContent === "MIDI: エラー",
  );
  await context.close();
});

test("notes play every pad bound to them; unbound notes only show", TIMEOUT, async () => {
  const { page, context } = await start();
  // The light lasts 110 ms, so look at it in the same turn as the note.
  const lit = await page.evaluate(() => {
    window.__fakeShell.emit("midi-note", {
      port: "Pad Controller",
      channel: 10,
      note: 36,
      velocity: 100,
    });
    return document.querySelector('[data-pad-id="pad1"]').classList.contains("active");
  });
  assert.ok(lit);
  assert.deepEqual(await played(page), [["kick", 100]]);
  assert.equal(await status(page), "受信: Pad Controller / Note 36 / Vel 100");

  await emit(page, "midi-note", { port: "", channel: 1, note: 52, velocity: 7 });
  assert.deepEqual(await played(page), []);
  assert.equal(await status(page), "受信: MIDI / Note 52 / Vel 7");
  await emit(page, "midi-note", {});
  assert.deepEqual(await played(page), []);
  await context.close();
});

test(
  "the shell hears the pads and sound; a note it sounded is metered, not played",
  TIMEOUT,
  async () => {
    const { page, context } = await start();
    const sent = (cmd) =>
      page.evaluate((c) => {
        const calls = window.__fakeShell.calls.filter((call) => call.cmd === c);
        window.__fakeShell.calls.length = 0;
        return calls.map((call) => call.args);
      }, cmd);
    const [first] = await sent("set_live_pads");
    const pads = JSON.parse(first.pads);
    assert.equal(pads.length, 16);
    assert.deepEqual(
      pads.find((p) => p.note === 36),
      {
        note: 36,
        hat: null,
        layers: [
          { kind: "osc", wave: "sine", fromHz: 145, toHz: 34, duration: 0.36, level: 1, offset: 0 },
        ],
      },
    );

    const metered = await page.evaluate(() => {
      const seen = [];
      window.vekkoApp.audio.meterSynth = (synth, vel) => seen.push([synth, vel]);
      window.__fakeShell.emit("midi-note", {
        port: "P",
        channel: 10,
        note: 36,
        velocity: 99,
        sounded: true,
      });
      return seen;
    });
    assert.deepEqual(metered, [["kick", 99]]);
    assert.deepEqual(await played(page), [], "the shell played it already");

    // Learn mode empties the shell's pads (the page sounds every note then);
    // a knob's change reaches it; an unchanged state sends nothing.
    await page.click("#toggle-learn");
    assert.deepEqual(await sent("set_live_pads"), [{ pads: "[]" }]);
    await page.click("#toggle-learn");
    assert.equal((await sent("set_live_pads")).length, 1);
    await page.evaluate(() => window.vekkoApp.setMasterVolume(30));
    assert.deepEqual(await sent("set_live_sound"), [
      { volume: 0.3, filterNorm: 1, filterQ: 0.8, decayScale: 1 },
    ]);
    await page.evaluate(() => window.vekkoApp.setMasterVolume(30));
    assert.deepEqual(await sent("set_live_sound"), []);
    await context.close();
  },
);

test("a note's arrival stamp tells the recorder how long ago it was played", TIMEOUT, async () => {
  const { page, context } = await start();
  const ages = await page.evaluate(() => {
    const seen = [];
    const seq = window.vekkoApp.sequencer;
    // Not recording: the hit goes to the capture memory.
    seq.recordEvent = () => false;
    seq.rememberHit = (pad, vel, ageS) => (seen.push(ageS), true);
    const note = { port: "Pad Controller", channel: 10, note: 36, velocity: 100 };
    window.__fakeShell.emit("midi-note", { ...note, receivedAt: Date.now() - 40 });
    window.__fakeShell.emit("midi-note", note);
    return seen;
  });
  assert.equal(ages.length, 2);
  assert.ok(ages[0] >= 0.04 && ages[0] < 0.2, `stamped 40 ms ago: ${ages[0]} s`);
  assert.equal(ages[1], 0, "no stamp: struck now");
  await context.close();
});

test("learn mode binds a pad to the next note and keeps other bindings", TIMEOUT, async () => {
  const { page, context } = await start();
  await page.click("#toggle-learn");
  assert.equal(await status(page), LEARN_ON);
  assert.ok(await page.evaluate(() => document.body.classList.contains("learn-mode")));

  await page.click('[data-pad-id="pad5"]');
  assert.deepEqual(await played(page), [], "choosing a pad does not sound it");
  assert.equal(await status(page), "Pad 5 (Clap) に割り当てる物理パッドを叩いてください...");
  assert.ok(
    await page.$eval('[data-pad-id="pad5"]', (el) => el.classList.contains("learning-target")),
  );

  await emit(page, "midi-note", { port: "P", channel: 10, note: 36, velocity: 90 });
  assert.deepEqual(await played(page), [["clap", 90]], "the bound pad plays once");
  const notes = await page.evaluate(() =>
    Object.fromEntries(window.vekkoApp.pads.map((p) => [p.id, p.note])),
  );
  assert.equal(notes.pad5, 36);
  assert.equal(notes.pad1, 36);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("vekko-project-v1")));
  assert.equal(saved.pads.find((p) => p.id === "pad5").note, 36);

  // Still in learn mode with nothing waiting: the note plays both pads.
  await emit(page, "midi-note", { port: "P", channel: 10, note: 36, velocity: 64 });
  assert.deepEqual((await played(page)).map(([s]) => s).sort(), ["clap", "kick"]);
  await page.click("#toggle-learn");
  assert.equal(await page.evaluate(() => document.body.classList.contains("learn-mode")), false);
  await context.close();
});

test("a knob follows a controller only after pickup", TIMEOUT, async () => {
  const { page, context } = await start();
  const cc = (value) => emit(page, "midi-cc", { port: "P", channel: 1, cc: 13, value });
  await page.evaluate(() => {
    const app = window.vekkoApp;
    app.applyKnobValue(
      app.knobs.find((k) => k.id === "knob4"),
      0.5,
    );
    app.renderKnobs();
  });

  await cc(0);
  assert.equal((await knob(page, "knob4")).norm, 0.5, "far away: waits");
  assert.equal(await status(page), "CC 13: 物理ノブを現在値（140 BPM）付近まで回すと追従します");
  assert.equal(await page.$$eval(".knob-ghost", (els) => els.length), 1);

  await cc(70); // passes over 0.5 since the last message
  assert.equal((await knob(page, "knob4")).norm, 70 / 127);
  assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.bpm), 150);
  await cc(0); // picked: follows jumps
  assert.equal((await knob(page, "knob4")).norm, 0);
  assert.equal(await status(page), "CC受信: P / CC 13 / Val 0");

  // A fresh record picks up when the first value is within reach.
  await page.evaluate(() => {
    const app = window.vekkoApp;
    app.resetKnobPickup("knob4");
    app.applyKnobValue(
      app.knobs.find((k) => k.id === "knob4"),
      0.5,
    );
  });
  await cc(64);
  assert.equal((await knob(page, "knob4")).norm, 64 / 127);
  await context.close();
});

test("learn mode binds a knob to the next control and moves it at once", TIMEOUT, async () => {
  const { page, context } = await start();
  await page.click("#toggle-learn");
  await page.dispatchEvent('.knob-card[data-index="2"] .knob-dial', "pointerdown", {
    button: 0,
    isPrimary: true,
  });
  assert.equal(await status(page), "knob3 に割り当てる物理ノブを少し回してください...");
  await emit(page, "midi-cc", { port: "P", channel: 2, cc: 21, value: 127 });
  const bound = await knob(page, "knob3");
  assert.equal(bound.cc, 21);
  assert.equal(bound.norm, 1);
  assert.equal(await page.evaluate(() => window.vekkoApp.learningKnobId), null);
  // Picked at once: the next value moves it without a pickup wait.
  await emit(page, "midi-cc", { port: "P", channel: 2, cc: 21, value: 0 });
  assert.equal((await knob(page, "knob3")).norm, 0);
  await context.close();
});

test(
  "a burst of control changes moves the knob every time and draws once a frame",
  TIMEOUT,
  async () => {
    const { page, context } = await start();
    const result = await page.evaluate(async () => {
      const app = window.vekkoApp;
      let draws = 0;
      const render = app.renderKnobs.bind(app);
      app.renderKnobs = () => {
        draws++;
        render();
      };
      const bpmKnob = app.knobs.find((k) => k.id === "knob4");
      const seen = [];
      for (let value = 38; value <= 127; value++) {
        window.__fakeShell.emit("midi-cc", { port: "P", channel: 1, cc: 13, value });
        seen.push(bpmKnob.norm);
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { draws, seen, last: bpmKnob.norm };
    });
    assert.equal(result.draws, 1);
    assert.equal(result.last, 1);
    assert.equal(new Set(result.seen).size, result.seen.length, "every message moved the knob");
    await context.close();
  },
);

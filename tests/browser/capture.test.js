// Capturing what was played without recording, the recording offset and its
// calibration, and the LCD's timing of the last recorded hit, in Chromium with
// the fake shell. Where positions must be exact the audio clock is pinned.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startApp, useBrowser } from "./harness.js";
import { DEFAULT_PADS, STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const NOTHING = "キャプチャできる演奏がありません";
const env = useBrowser();

// The engine's clock reads `window.__audioTime` while it is a number; the
// rest of the context stays real. Every sound played is listed in `__played`.
async function start({ storage = {}, pads = null } = {}) {
  const entries = { ...storage };
  if (pads) {
    entries[STORAGE_KEYS.PROJECT] = JSON.stringify({ version: 1, pads });
  }
  const opened = await startApp(env, { storage: Object.keys(entries).length ? entries : null });
  await opened.page.evaluate(() => {
    const audio = window.vekkoApp.audio;
    const real = audio.ensureAudio.bind(audio);
    window.__audioTime = null;
    audio.ensureAudio = () => {
      const ctx = real();
      if (window.__audioTime === null) {
        return ctx;
      }
      return new Proxy(ctx, {
        get(target, key) {
          if (key === "currentTime") {
            return window.__audioTime;
          }
          const value = target[key];
          return typeof value === "function" ? value.bind(target) : value;
        },
      });
    };
    // A clock set by hand stands still between settings, which the engine's
    // reading between steps would take for a stale clock: hits here take the
    // time as set.
    audio.hitTime = (ageS = 0) => audio.ensureAudio().currentTime - ageS;
    window.__played = [];
    const trigger = audio.triggerSynth.bind(audio);
    audio.triggerSynth = (synth, vel, time) => {
      if (time === undefined || time === null) {
        window.__played.push(synth);
      }
      trigger(synth, vel, time);
    };
  });
  return opened;
}

const at = (page, seconds) => page.evaluate((t) => (window.__audioTime = t), seconds);
const status = (page) => page.textContent("#last-event");
const storedEvents = (page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key))?.events ?? [], STORAGE_KEYS.PROJECT);
const dots = (page) => page.locator(".timeline-note-dot").count();
const played = (page) => page.evaluate(() => window.__played.splice(0));
const blur = (page) => page.evaluate(() => document.activeElement?.blur());

test("capture is enabled only while the loop plays without recording", TIMEOUT, async () => {
  const { page, context } = await start();
  const enabled = () => page.$eval("#capture-btn", (el) => !el.disabled);
  const steps = [
    ["stopped", null, false],
    ["playing", "#play-toggle", true],
    ["overdubbing", "#rec-toggle", false],
    ["playing after the overdub", "#rec-toggle", true],
    ["stopped again", "#play-toggle", false],
    ["counting in", "#rec-toggle", false],
  ];
  for (const [name, click, expected] of steps) {
    if (click) {
      await page.click(click);
    }
    assert.equal(await enabled(), expected, name);
  }
  await page.evaluate(() => window.vekkoApp.sequencer.stop());
  await context.close();
});

test("hits of the last pass are captured by the button and by Control+K", TIMEOUT, async () => {
  // "k" plays a pad, and must not shadow Control+K.
  const pads = DEFAULT_PADS.map((p) => ({ ...p }));
  pads.find((p) => p.id === "pad3").key = "x";
  pads.find((p) => p.id === "pad4").key = "k";
  const { page, context } = await start({ pads });
  await at(page, 10);
  await page.click("#play-toggle"); // the loop starts at 10.05 s; a pass lasts 4.8 s
  await blur(page);

  // One pass later only the hits of the last 4.8 s are left: mouse, MIDI, key.
  await at(page, 10.2);
  await page.click('[data-pad-id="pad1"]');
  await at(page, 10.65);
  await page.click('[data-pad-id="pad1"]');
  await at(page, 11.25);
  await page.evaluate(() =>
    window.__fakeShell.emit("midi-note", { port: "P", channel: 10, note: 37, velocity: 90 }),
  );
  await at(page, 11.55);
  await page.keyboard.press("x");
  assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.recordedEvents.length), 0);
  await at(page, 15.2);
  await page.click("#capture-btn");

  assert.equal(await status(page), "3 音をキャプチャしました");
  assert.equal(await dots(page), 3);
  const events = await storedEvents(page);
  assert.deepEqual(
    events.map((ev) => [ev.padId, Math.round(ev.beatPos * 1000) / 1000, ev.vel]),
    [
      ["pad1", 1, 110],
      ["pad2", 2, 90],
      ["pad3", 2.5, 110],
    ],
  );
  await page.click("#undo-btn");
  assert.deepEqual(await storedEvents(page), []);
  assert.equal(await dots(page), 0);

  await blur(page);
  await played(page);
  for (const t of [15.5, 16.1]) {
    await at(page, t);
    await page.keyboard.press("k");
  }
  await page.keyboard.press("Control+k");
  assert.deepEqual(await played(page), ["subKick", "subKick"], "Control+K plays no pad");
  assert.equal(await status(page), "2 音をキャプチャしました");
  assert.equal((await storedEvents(page)).length, 2);
  await page.keyboard.press("Control+k");
  assert.equal(await status(page), NOTHING);
  assert.equal((await storedEvents(page)).length, 2);
  await page.click("#undo-btn");
  assert.deepEqual(await storedEvents(page), [], "the empty capture left no undo step");

  await blur(page);
  await at(page, 16.5);
  await page.keyboard.press("k");
  await page.click("#play-toggle");
  await blur(page);
  await page.keyboard.press("Control+k");
  assert.equal(await status(page), NOTHING, "stopping forgets");
  await context.close();
});

test("the offset field stores the offset clamped; a stored one is read back", TIMEOUT, async () => {
  const { page, context } = await start();
  await page.click("#top-drawer-handle");
  const shown = () =>
    page.evaluate((key) => {
      const app = window.vekkoApp;
      return [
        document.getElementById("rec-offset-input").value,
        localStorage.getItem(key),
        app.sequencer.recordOffsetMs,
      ];
    }, STORAGE_KEYS.RECORD_OFFSET);
  assert.deepEqual(await shown(), ["0", null, 0]);
  const typed = [
    ["35", 35],
    ["250", 200],
    ["-300", -200],
    ["12.4", 12],
    ["", 0],
  ];
  for (const [text, ms] of typed) {
    await page.fill("#rec-offset-input", text);
    await page.dispatchEvent("#rec-offset-input", "change");
    assert.deepEqual(await shown(), [String(ms), String(ms), ms], text);
  }
  await context.close();

  for (const [stored, ms] of [
    ["40", 40],
    ["-250", -200],
    ["abc", 0],
  ]) {
    const opened = await start({ storage: { [STORAGE_KEYS.RECORD_OFFSET]: stored } });
    const read = await opened.page.evaluate(() => [
      document.getElementById("rec-offset-input").value,
      window.vekkoApp.sequencer.recordOffsetMs,
    ]);
    assert.deepEqual(read, [String(ms), ms], stored);
    await opened.context.close();
  }
});

test(
  "the LCD shows a recorded hit's timing after the offset, not when quantized",
  TIMEOUT,
  async () => {
    const { page, context } = await start({ storage: { [STORAGE_KEYS.RECORD_OFFSET]: "30" } });
    const lcd = () =>
      page.evaluate(() => {
        const shows = (el) => el.checkVisibility();
        const byId = (id) => document.getElementById(id);
        return {
          timing: shows(byId("lcd-timing")) ? byId("lcd-timing").textContent : null,
          brand: shows(document.querySelector(".lcd-brand")),
          state: shows(byId("lcd-state")) && byId("lcd-state").textContent,
          bar: shows(byId("bar-counter")),
        };
      });
    const hit = async (time) => {
      await at(page, time);
      await page.evaluate(() => window.vekkoApp.triggerPad("pad1", 100));
    };
    await at(page, 10);
    await page.click("#play-toggle");
    await page.click("#rec-toggle");
    assert.deepEqual(await lcd(), { timing: null, brand: true, state: "REC", bar: true });

    // Beat 2 sounds at 11.25 s: 42 ms after it is 12 ms late once 30 ms come off.
    await hit(11.292);
    assert.deepEqual(await lcd(), { timing: "+12 ms", brand: false, state: "REC", bar: true });
    await hit(11.872); // beat 3 at 11.85 s
    assert.equal((await lcd()).timing, "\u22128 ms");
    await hit(12.48); // beat 4 at 12.45 s
    assert.equal((await lcd()).timing, "±0 ms");

    await page.click("#auto-quantize-toggle");
    assert.deepEqual(await lcd(), { timing: null, brand: true, state: "REC", bar: true });
    await hit(13.1);
    assert.equal((await lcd()).timing, null);
    await page.click("#auto-quantize-toggle");
    await hit(13.1);
    assert.equal((await lcd()).timing, "+20 ms");
    await page.click("#rec-toggle");
    assert.deepEqual(await lcd(), { timing: null, brand: true, state: "PLAY", bar: true });
    await page.evaluate(() => window.vekkoApp.sequencer.stop());
    await context.close();
  },
);

test("calibration sets the offset from taps on the clicks; cancel keeps it", TIMEOUT, async () => {
  const { page, context } = await start();
  await page.evaluate(() => {
    const audio = window.vekkoApp.audio;
    const click = audio.scheduleMetronomeClick.bind(audio);
    window.__clicks = [];
    audio.scheduleMetronomeClick = (time, isDownbeat) => {
      window.__clicks.push([time, isDownbeat]);
      click(time, isDownbeat);
    };
  });
  const drawer = () =>
    page.evaluate((key) => {
      const app = window.vekkoApp;
      return {
        button: document.getElementById("calibrate-btn").textContent.trim(),
        result: document.getElementById("calibration-result").textContent,
        field: document.getElementById("rec-offset-input").value,
        stored: localStorage.getItem(key),
        offset: app.sequencer.recordOffsetMs,
      };
    }, STORAGE_KEYS.RECORD_OFFSET);

  await at(page, 20);
  await page.click("#play-toggle");
  await page.evaluate(() => (window.__clicks.length = 0)); // the loop's own
  await page.click("#top-drawer-handle");
  await page.click("#calibrate-btn");
  assert.equal(
    await page.evaluate(() => window.vekkoApp.sequencer.isPlaying),
    false,
    "the transport stops, so no tap can be recorded",
  );
  assert.deepEqual(await drawer(), {
    button: "中止",
    result: "0 / 16",
    field: "0",
    stored: null,
    offset: 0,
  });
  // The first click comes 0.6 s after the press, then one every 0.6 s (100 BPM).
  // Taps 22–28 ms late on every click, through the pads, MIDI and a wild one.
  const late = [25, 22, 28, 24, 26, 25, 23, 27, 25, 24, 26, 25, 90, 25, 24, 26];
  await played(page);
  for (const [i, ms] of late.entries()) {
    await at(page, 20.6 + i * 0.6 + ms / 1000);
    if (i % 4 === 1) {
      await page.evaluate(() =>
        window.__fakeShell.emit("midi-note", { port: "P", channel: 10, note: 36, velocity: 99 }),
      );
    } else {
      await page.evaluate(() => window.vekkoApp.triggerPad("pad2", 100));
    }
  }
  assert.equal((await drawer()).result, "16 / 16");
  assert.equal((await played(page)).length, 16, "every tap plays its pad");
  await at(page, 20.6 + 15 * 0.6 + 0.16);
  await page.waitForFunction(() => window.vekkoApp.calibration === null);

  const clicks = await page.evaluate(() => window.__clicks);
  assert.equal(clicks.length, 16);
  clicks.forEach(([time, downbeat], i) => {
    assert.ok(Math.abs(time - (20.6 + i * 0.6)) < 1e-9, `click ${i} at ${time}`);
    assert.equal(downbeat, i % 4 === 0);
  });
  const after = await drawer();
  assert.match(after.result, /^\+25 ms \(±[12] ms\)$/);
  assert.deepEqual(after, {
    button: "測定",
    result: after.result,
    field: "25",
    stored: "25",
    offset: 25,
  });
  assert.equal(await status(page), `録音の補正を ${after.result} に設定しました`);

  // Cancelled halfway: the offset stays.
  await at(page, 40);
  await page.click("#calibrate-btn");
  for (let i = 0; i < 8; i++) {
    await at(page, 40.6 + i * 0.6 + 0.07);
    await page.evaluate(() => window.vekkoApp.triggerPad("pad2", 100));
  }
  await page.click("#calibrate-btn");
  assert.deepEqual(await drawer(), {
    button: "測定",
    result: "",
    field: "25",
    stored: "25",
    offset: 25,
  });
  assert.equal(await status(page), "補正の測定を中止しました（補正値は変わりません）");
  await context.close();
});

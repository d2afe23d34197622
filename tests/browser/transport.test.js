// The transport bar and its LCD monitor in Chromium: the state table, tempo,
// bars, metronome, the master volume gestures and a real count-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startApp, useBrowser } from "./harness.js";
import { STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

const stored = (page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEYS.PROJECT);

const lcd = (page) =>
  page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    return {
      word: byId("lcd-state").textContent,
      lcdClass: byId("lcd-state")
        .className.replace(/\blcd-state\b/, "")
        .trim(),
      rec: byId("rec-label").textContent,
      recClass: [...byId("rec-toggle").classList]
        .filter((c) => c === "recording-btn" || c === "active-mode")
        .join(" "),
      play: byId("play-label").textContent,
      playing: byId("play-toggle").classList.contains("active-mode"),
      icon: byId("play-icon").firstElementChild?.tagName,
    };
  });

test("the LCD and buttons follow every transport state", TIMEOUT, async () => {
  const { page, context } = await startApp(env);
  const t = await page.evaluate(() => {
    const { i18n } = window.vekkoApp;
    return Object.fromEntries(
      ["play", "stop", "rec", "recActive", "count"].map((k) => [k, i18n.t(`transport.${k}`)]),
    );
  });
  const cases = [
    // playing, phase, learn, LCD word, LCD class, rec label, rec class
    [true, "countin", false, "COUNT", "state-cnt", t.count, "recording-btn"],
    [true, "recording", false, "REC", "state-rec", t.recActive, "recording-btn"],
    [true, "idle", false, "PLAY", "state-play", t.rec, ""],
    [false, "idle", true, "LEARN", "state-learn", t.rec, ""],
    [true, "idle", true, "PLAY", "state-play", t.rec, ""],
    [false, "idle", false, "READY", "", t.rec, ""],
  ];
  for (const [playing, phase, learn, word, lcdClass, rec, recClass] of cases) {
    const got = await page.evaluate(
      async ([p, ph, l]) => {
        const app = window.vekkoApp;
        app.learnMode = l;
        app.updateTransportUI(p, ph);
        return null;
      },
      [playing, phase, learn],
    );
    assert.equal(got, null);
    const shown = await lcd(page);
    const expected = {
      word,
      lcdClass,
      rec,
      recClass,
      play: playing ? t.stop : t.play,
      playing,
      icon: playing ? "rect" : "path",
    };
    assert.deepEqual(shown, expected, `${playing} ${phase} ${learn}`);
  }
  await context.close();
});

test("tempo, bars and metronome inputs clamp, ignore and store", TIMEOUT, async () => {
  const { page, context } = await startApp(env);
  const setTempo = async (text) => {
    await page.fill("#bpm-input", text);
    await page.dispatchEvent("#bpm-input", "change");
  };
  await page.evaluate(() => (window.vekkoApp.knobs[3].norm = 0.25)); // the tempo knob
  await setTempo("300");
  assert.equal(await page.inputValue("#bpm-input"), "240");
  assert.equal((await stored(page)).bpm, 240);
  assert.equal(await page.evaluate(() => window.vekkoApp.knobs[3].norm), 0.25);
  await setTempo("12");
  assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.bpm), 40);
  await setTempo("");
  assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.bpm), 40);
  assert.equal((await stored(page)).bpm, 40);

  await page.click("#metronome-toggle");
  assert.equal(await page.textContent("#metronome-label"), "OFF");
  assert.ok(!(await page.$eval("#metronome-toggle", (el) => el.classList.contains("active-mode"))));
  assert.equal((await stored(page)).metronomeOn, false);

  const unit = await page.evaluate(() => window.vekkoApp.i18n.t("transport.barUnit"));
  assert.deepEqual(
    await page.$$eval("#bars-select option", (els) => els.map((el) => el.textContent)),
    ["1", "2", "4"].map((n) => `${n}${unit}`),
  );
  await page.selectOption("#bars-select", "1");
  assert.equal(await page.textContent("#bar-counter"), "Bar 1 / 1");
  await context.close();
});

test("the LCD volume drags, wheels and resets; master knobs follow", TIMEOUT, async () => {
  const { page, context } = await startApp(env);
  await page.evaluate(() => {
    const app = window.vekkoApp;
    app.knobs[2].target = "master"; // a second master knob
    app.getKnobPickup("knob1").lastPhysNorm = 0.2;
    app.getKnobPickup("knob3").lastPhysNorm = 0.2;
  });
  const volume = () =>
    page.evaluate(() => ({
      engine: window.vekkoApp.audio.masterVolume,
      text: document.getElementById("master-volume-val").textContent,
      knobs: [0, 2].map((i) => window.vekkoApp.knobs[i].norm),
      pickups: window.vekkoApp.knobPickupState.size,
    }));
  const expect = (v) => ({ engine: v, text: `${v}%`, knobs: [v / 150, v / 150], pickups: 0 });
  const wheel = (dx, dy) =>
    page.$eval(
      "#master-vol-ctrl",
      (el, [x, y]) =>
        el.dispatchEvent(
          new WheelEvent("wheel", { deltaX: x, deltaY: y, bubbles: true, cancelable: true }),
        ),
      [dx, dy],
    );

  assert.equal(await wheel(0, -100), false, "the page does not scroll");
  assert.deepEqual(await volume(), expect(88));
  await wheel(40, 0);
  assert.deepEqual(await volume(), expect(85));
  await wheel(0, 3);
  assert.deepEqual(await volume(), expect(82));

  const box = await page.locator("#master-vol-ctrl").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 30, { steps: 3 });
  assert.deepEqual(await volume(), expect(112));
  await page.mouse.move(x, y - 200, { steps: 2 });
  assert.deepEqual(await volume(), expect(150));
  await page.mouse.up();
  assert.equal((await stored(page)).masterVolume, 150);
  assert.deepEqual(
    await page.$$eval(".knob-val", (els) => [els[0].textContent, els[2].textContent]),
    ["150%", "150%"],
  );

  await page.dblclick("#master-vol-ctrl");
  assert.deepEqual(await volume(), expect(85));
  assert.equal((await stored(page)).masterVolume, 85);
  await context.close();
});

test("a restored project's loop length shows on the bar counter", TIMEOUT, async () => {
  const doc = { version: 1, bars: 4, events: [] };
  const { page, context } = await startApp(env, {
    storage: { [STORAGE_KEYS.PROJECT]: JSON.stringify(doc) },
  });
  assert.equal(await page.textContent("#bar-counter"), "Bar 1 / 4");
  await context.close();
});

test("record from stop counts in four beats, then records at the loop start", TIMEOUT, async () => {
  const { page, context } = await startApp(env);
  // Every change of the LCD word and bar counter, with its audio-clock time.
  await page.evaluate(() => {
    window.__lcd = [];
    const note = () => {
      const ctx = window.vekkoApp.audio.ctx;
      window.__lcd.push({
        word: document.getElementById("lcd-state").textContent,
        counter: document.getElementById("bar-counter").textContent,
        lamps: [...document.querySelectorAll(".beat-dot")].map((el) =>
          el.classList.contains("lit-countin") ? "c" : el.classList.contains("lit") ? "l" : "-",
        ),
        at: ctx ? ctx.currentTime : 0,
      });
    };
    new MutationObserver(note).observe(document.getElementById("lcd-monitor"), {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
  });
  await page.click("#rec-toggle");
  await page.waitForFunction(
    () => document.getElementById("lcd-state").textContent === "REC",
    null,
    {
      timeout: 10000,
    },
  );
  await page.waitForFunction(
    () => document.getElementById("bar-counter").textContent === "Bar 1 / 2",
  );
  const log = await page.evaluate(() => window.__lcd);
  const counts = log.filter((e) => e.counter.startsWith("Count"));
  assert.deepEqual(
    [...new Set(counts.map((e) => e.counter))],
    ["Count 1 / 4", "Count 2 / 4", "Count 3 / 4", "Count 4 / 4"],
  );
  // REC shows only once the count-in is over.
  const firstRec = log.findIndex((e) => e.word === "REC");
  assert.ok(log.slice(0, firstRec).every((e) => e.word === "COUNT"));
  assert.ok(log.findIndex((e) => e.counter === "Count 4 / 4") < firstRec);
  assert.deepEqual(counts.find((e) => e.counter === "Count 2 / 4").lamps, ["-", "c", "-", "-"]);
  // At 100 BPM the four count-in beats take 2.4 s of audio time.
  const firstCount = counts[0].at;
  const lastCount = log.lastIndexOf(counts.at(-1));
  const bar1 = log.slice(lastCount).find((e) => e.counter === "Bar 1 / 2");
  assert.ok(Math.abs(bar1.at - firstCount - 2.4) < 0.3, `${bar1.at - firstCount} s`);
  assert.deepEqual(bar1.lamps, ["c", "-", "-", "-"]);
  assert.equal(
    await page.textContent("#rec-label"),
    await page.evaluate(() => window.vekkoApp.i18n.t("transport.recActive")),
  );

  await page.click("#play-toggle");
  assert.deepEqual(
    await page.evaluate(() => ({
      word: document.getElementById("lcd-state").textContent,
      counter: document.getElementById("bar-counter").textContent,
      lit: document.querySelectorAll(".beat-dot.lit, .beat-dot.lit-countin").length,
      playhead: document.getElementById("timeline-playhead").hidden,
    })),
    { word: "READY", counter: "Bar 1 / 2", lit: 0, playhead: true },
  );
  await context.close();
});

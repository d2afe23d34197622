// The LCD's level meter and spectrum over the shipped markup, driven by a
// scripted reading in place of the engine's analyser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.js";
import { installBus, openMarkup } from "./view-fixture.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();
const UNTIL = { timeout: 8000 };

// Opens the markup with a meter whose reading comes from `window.__reading`
// (a record, or a function of the frame number) and which logs, at each
// reading, the state the previous frame left: { peak, bands, classes, scales }.
async function openMeter({ withoutVu = false } = {}) {
  const opened = await openMarkup(env);
  const { page } = opened;
  await installBus(page);
  await page.evaluate(async (removeVu) => {
    if (removeVu) {
      document.getElementById("vu-meter").remove();
    }
    // Counts every frame asked for, the meter's included.
    window.__rafCalls = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      window.__rafCalls += 1;
      return raf(cb);
    };
    const { LevelMeter } = await import("./js/level-meter.js");
    const { PageElements } = await import("./js/page-elements.js");
    window.__reading = null;
    window.__log = [];
    window.__frame = 0;
    const snapshot = () => ({
      peak: window.__meter.peakSmooth,
      bands: window.__meter.spectrumSmooth,
      classes: [...document.querySelectorAll("#vu-meter .vu-seg")].map((s) =>
        [...s.classList].filter((c) => c !== "vu-seg").join(" "),
      ),
      scales: [...document.querySelectorAll("#lcd-spectrum .spec-fill")].map((f) =>
        Number(/scaleY\(([^)]+)\)/.exec(f.style.transform)?.[1]),
      ),
    });
    const sample = () => {
      window.__log.push(snapshot());
      const reading = window.__reading;
      return typeof reading === "function" ? reading(window.__frame++) : reading;
    };
    window.__snapshot = snapshot;
    window.__meter = new LevelMeter(
      PageElements.lookup(document).meters,
      window.__bus,
      window.__views.signal,
      sample,
    );
    window.__meter.bind();
  }, withoutVu);
  return opened;
}

const idle = (page) =>
  page.waitForFunction(() => !window.__meter.running && window.__log.length > 0, null, UNTIL);
const logUntil = (page, n) =>
  page.waitForFunction((count) => window.__log.length >= count, n, UNTIL);
const segmentClass = (i, lit) =>
  i >= lit ? "" : i >= 8 ? "on-high" : i >= 5 ? "on-mid" : "on-low";

test("the meters are built from the markup's containers", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  const built = await page.evaluate(() => ({
    segments: document.querySelectorAll("#vu-meter > .vu-seg").length,
    vuChildren: document.getElementById("vu-meter").children.length,
    bars: [...document.querySelectorAll("#lcd-spectrum > .spec-bar")].map((bar) => ({
      fills: bar.querySelectorAll(":scope > .spec-fill").length,
      colour: getComputedStyle(bar.firstElementChild).backgroundColor,
      height: bar.firstElementChild.getBoundingClientRect().height,
    })),
  }));
  assert.equal(built.segments, 10);
  assert.equal(built.vuChildren, 10);
  const GREEN = "rgb(73, 145, 116)";
  const ORANGE = "rgb(223, 148, 68)";
  const RED = "rgb(212, 91, 82)";
  assert.deepEqual(
    built.bars.map((b) => b.colour),
    [...Array(5).fill(GREEN), ...Array(4).fill(ORANGE), ...Array(3).fill(RED)],
  );
  assert.ok(built.bars.every((b) => b.fills === 1));
  // Without a reading every bar stands at its minimum height: 6 % of 18 px.
  for (const bar of built.bars) {
    assert.ok(Math.abs(bar.height - 18 * 0.06) < 0.05, `fill height ${bar.height}`);
  }
  await context.close();

  // Without the level meter neither meter is built, and no frame is asked for.
  const bare = await openMeter({ withoutVu: true });
  await bare.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual(
    await bare.page.evaluate(() => ({
      bars: document.getElementById("lcd-spectrum").children.length,
      running: window.__meter.running,
      log: window.__log.length,
    })),
    { bars: 0, running: false, log: 0 },
  );
  await bare.context.close();
});

test("a full-scale peak lights every segment, then falls by 16 % a frame", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__frame = 0;
    window.__reading = (frame) => ({ peak: frame === 0 ? 1 : 0, bands: [] });
    window.__meter.wake();
  });
  await logUntil(page, 14);
  const log = await page.evaluate(() => window.__log.slice(1, 14)); // state after frames 1..13
  assert.deepEqual(log[0].classes, [
    ...Array(5).fill("on-low"),
    ...Array(3).fill("on-mid"),
    ...Array(2).fill("on-high"),
  ]);
  for (let k = 0; k < log.length; k++) {
    const expected = 0.84 ** k;
    assert.ok(Math.abs(log[k].peak - expected) < 1e-9, `frame ${k + 1}: ${log[k].peak}`);
    const lit = Math.min(10, Math.round(expected * 13));
    assert.deepEqual(
      log[k].classes,
      Array.from({ length: 10 }, (_, i) => segmentClass(i, lit)),
      `frame ${k + 1} lights ${lit}`,
    );
  }
  // A louder reading takes over at once; a quieter one only after the decay.
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__frame = 0;
    window.__reading = (frame) => ({ peak: [0.3, 0.9, 0.7][frame] ?? 0, bands: [] });
    window.__meter.wake();
  });
  await logUntil(page, 4);
  const peaks = await page.evaluate(() => window.__log.slice(1, 4).map((s) => s.peak));
  const first = peaks[0];
  assert.ok(first >= 0.3 - 1e-9, `the first reading counts: ${first}`);
  assert.ok(Math.abs(peaks[1] - 0.9) < 1e-9);
  assert.ok(Math.abs(peaks[2] - 0.9 * 0.84) < 1e-9, "0.7 is under the decayed 0.9");
  await context.close();
});

test("spectrum bars follow the bands with their own decay", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__frame = 0;
    // Band 0 hit once; band 11 held at 0.5; band 5 held at 0.9 (scale capped at 1).
    window.__reading = (frame) => {
      const bands = new Array(12).fill(0);
      bands[0] = frame === 0 ? 1 : 0;
      bands[5] = 0.9;
      bands[11] = 0.5;
      return { peak: 0, bands };
    };
    window.__meter.wake();
  });
  await logUntil(page, 5);
  const log = await page.evaluate(() => window.__log.slice(1, 5));
  const band0 = [1, 0.78, 0.6084, 0.474552];
  const scale0 = [1, 0.897, 0.7, 0.546];
  log.forEach((state, k) => {
    assert.ok(Math.abs(state.bands[0] - band0[k]) < 1e-9, `band 0, frame ${k + 1}`);
    assert.equal(state.scales[0], scale0[k], `scale 0, frame ${k + 1}`);
    assert.equal(state.scales[5], 1);
    assert.equal(state.scales[11], 0.575);
    assert.deepEqual(
      state.scales.filter((_, i) => ![0, 5, 11].includes(i)),
      Array(9).fill(0.06),
      "silent bands stay at the minimum",
    );
  });
  assert.equal(log[0].bands.length, 12);
  await context.close();
});

test("a steady reading writes nothing after the first frame", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__reading = { peak: 0.5, bands: new Array(12).fill(0.4) };
    window.__meter.hold(true);
  });
  await logUntil(page, 3);
  const mutations = await page.evaluate(async () => {
    const seen = [];
    const observer = new MutationObserver((list) => seen.push(...list));
    const monitor = document.getElementById("lcd-monitor");
    observer.observe(monitor, { attributes: true, childList: true, subtree: true });
    const start = window.__log.length;
    await new Promise((resolve) => {
      const check = () => (window.__log.length >= start + 20 ? resolve() : setTimeout(check, 10));
      check();
    });
    observer.disconnect();
    return seen.length + observer.takeRecords().length;
  });
  assert.equal(mutations, 0);
  const lit = await page.evaluate(() => window.__snapshot().classes.filter(Boolean).length);
  assert.equal(lit, Math.round(0.5 * 13));
  await context.close();
});

test("the loop idles in silence and wakes for new sound", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  // No audio context: the loop winds down by itself and asks for no more frames.
  await idle(page);
  const quiet = await page.evaluate(async () => {
    const before = window.__rafCalls;
    const logged = window.__log.length;
    await new Promise((r) => setTimeout(r, 400));
    return {
      frames: window.__rafCalls - before,
      readings: window.__log.length - logged,
      state: window.__snapshot(),
    };
  });
  assert.equal(quiet.frames, 0, "no frame scheduled while idle");
  assert.equal(quiet.readings, 0);
  assert.equal(quiet.state.peak, 0);
  assert.deepEqual(quiet.state.classes, Array(10).fill(""));
  assert.deepEqual(quiet.state.scales, Array(12).fill(0.06));

  // New sound: wake restarts the loop and the meter shows it.
  await page.evaluate(() => {
    window.__reading = { peak: 1, bands: new Array(12).fill(1) };
    window.__meter.wake();
    window.__meter.wake(); // twice: still one loop
  });
  assert.equal(await page.evaluate(() => window.__meter.running), true);
  await page.waitForFunction(() => window.__snapshot().classes.every(Boolean), null, UNTIL);
  const perFrame = await page.evaluate(async () => {
    const before = window.__rafCalls;
    const logged = window.__log.length;
    await new Promise((r) => setTimeout(r, 300));
    return (window.__rafCalls - before) / Math.max(1, window.__log.length - logged);
  });
  assert.equal(perFrame, 1, "one frame asked for per reading");

  // Sound keeps the loop going past the wake; it settles once the sound ends.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 700)));
  assert.equal(await page.evaluate(() => window.__meter.running), true, "still sounding");
  await page.evaluate(() => (window.__reading = { peak: 0, bands: new Array(12).fill(0) }));
  await idle(page);
  const settled = await page.evaluate(() => window.__snapshot());
  assert.equal(settled.peak, 0);
  assert.deepEqual(settled.bands, Array(12).fill(0));
  assert.deepEqual(settled.classes, Array(10).fill(""));
  assert.deepEqual(settled.scales, Array(12).fill(0.06));
  await context.close();
});

test("hold keeps the loop running through silence; the signal ends it", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  await idle(page);
  await page.evaluate(() => window.__meter.hold(true));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 900)));
  assert.equal(
    await page.evaluate(() => window.__meter.running),
    true,
    "held while the loop plays",
  );
  await page.evaluate(() => window.__meter.hold(false));
  await idle(page);

  await page.evaluate(() => {
    window.__meter.hold(true);
    window.__views.abort();
  });
  const after = await page.evaluate(async () => {
    const before = window.__log.length;
    window.__meter.wake();
    await new Promise((r) => setTimeout(r, 200));
    return { running: window.__meter.running, readings: window.__log.length - before };
  });
  assert.deepEqual(after, { running: false, readings: 0 });
  await context.close();
});

test("with the real engine a hit lights the meter and the loop then idles", TIMEOUT, async () => {
  const { page, context } = await openMeter();
  await idle(page);
  const seen = await page.evaluate(async () => {
    const { AudioEngine } = await import("./js/audio-engine.js");
    const engine = new AudioEngine();
    window.__reading = () =>
      engine.ctx ? { peak: engine.getPeakLevel(), bands: engine.getSpectrumBands(12) } : null;
    engine.ensureAudio();
    await engine.ctx.resume();
    let maxLit = 0;
    let maxScale = 0;
    const watch = setInterval(() => {
      const state = window.__snapshot();
      maxLit = Math.max(maxLit, state.classes.filter(Boolean).length);
      maxScale = Math.max(maxScale, ...state.scales);
    }, 5);
    engine.triggerSynth("kick", 127);
    window.__meter.wake();
    await new Promise((r) => setTimeout(r, 400));
    clearInterval(watch);
    return { maxLit, maxScale, state: engine.ctx.state };
  });
  assert.equal(seen.state, "running");
  assert.ok(seen.maxLit >= 5, `a full kick lights the meter: ${seen.maxLit}`);
  assert.ok(seen.maxScale > 0.5, `and raises the low bands: ${seen.maxScale}`);
  // The analyser falls back to exact silence, so the loop stops by itself.
  await idle(page);
  assert.deepEqual(await page.evaluate(() => window.__snapshot().classes), Array(10).fill(""));
  await context.close();
});

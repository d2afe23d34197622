import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const env = useBrowser();

// Runs the sequencer against a real AudioContext for two seconds. The engine
// stand-in notes how far ahead of the audio clock each sound was placed and
// plays a short blip so the context has real work to do. Like the real engine
// it builds its output chain with the context; it also makes one oscillator up
// front, because Chromium spends 10-15 ms on the first one of a context.
function runTwoSeconds() {
  return (async () => {
    const { LoopSequencer } = await import("./js/sequencer.js");
    const ctx = new AudioContext();
    const master = new GainNode(ctx, { gain: 0.2 });
    master.connect(ctx.destination);
    const warmUp = new OscillatorNode(ctx);
    warmUp.connect(master);
    warmUp.start();
    warmUp.stop();
    await ctx.resume();
    // Right after a resume the clock may jump by several buffers at once; start
    // once it runs steadily.
    while (ctx.currentTime < 0.2) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const placed = [];
    const blip = (time, freq) => {
      const osc = new OscillatorNode(ctx, { frequency: freq });
      const gain = new GainNode(ctx, { gain: 0.2 });
      osc.connect(gain).connect(master);
      osc.start(time);
      osc.stop(time + 0.03);
    };
    const engine = {
      ensureAudio: () => ctx,
      now: () => ctx.currentTime,
      hitTime: (ageS = 0) => ctx.currentTime - ageS,
      scheduleMetronomeClick(time, isDownbeat) {
        placed.push({ kind: "click", lead: time - ctx.currentTime });
        blip(time, isDownbeat ? 1100 : 760);
      },
      triggerSynth(voice, vel, time) {
        placed.push({ kind: "hit", lead: time - ctx.currentTime });
        blip(time, 200);
      },
    };
    const pads = [{ id: "pad1", synth: "kick" }];
    const seq = new LoopSequencer({ audio: engine, getPads: () => pads });
    // A hit at the start of every beat is the tightest case: placed with its beat.
    seq.recordedEvents = Array.from({ length: 8 }, (_, i) => ({
      beatPos: i,
      padId: "pad1",
      synth: "kick",
      label: "Bass Drum",
      color: "#d45b52",
      vel: 100,
    }));
    const startedAt = ctx.currentTime;
    seq.start(false);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    seq.stop();
    const elapsed = ctx.currentTime - startedAt;
    await ctx.close();
    // currentTime moves in steps of up to 512 frames here, also while a task
    // runs, so a read just after the scheduler's may be one step later.
    return { placed, elapsed, clockStep: 512 / ctx.sampleRate };
  })();
}

test(
  "every click and hit is placed at least 50 ms ahead of the audio clock",
  { timeout: 30000 },
  async () => {
    const { page, context, errors } = await openPage(env.browser, env.url, {
      pagePath: "/__blank.html",
      bridge: false,
    });
    try {
      const { placed, elapsed, clockStep } = await page.evaluate(runTwoSeconds);
      assert.ok(elapsed > 1.5, `audio clock advanced ${elapsed} s`);
      const clicks = placed.filter((p) => p.kind === "click");
      const hits = placed.filter((p) => p.kind === "hit");
      // 100 BPM over two seconds plus the lookahead: beats at 0.05, 0.65, 1.25, 1.85 s.
      assert.ok(clicks.length >= 4, `${clicks.length} clicks`);
      assert.equal(hits.length, clicks.length);
      // The first beat lies exactly 50 ms ahead of the clock as start() read it.
      const minLead = Math.min(...placed.map((p) => p.lead));
      assert.ok(
        minLead >= 0.05 - clockStep - 1e-9,
        `leads (ms): ${placed.map((p) => `${p.kind} ${(p.lead * 1000).toFixed(1)}`).join(", ")}`,
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  },
);

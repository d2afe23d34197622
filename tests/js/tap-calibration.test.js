import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { TapCalibration } from "../../page/js/tap-calibration.js";
import { LoopSequencer } from "../../page/js/sequencer.js";

// 16 clicks at 100 BPM from 1 s on the audio clock: one every 0.6 s.
function calibration() {
  return new TapCalibration({ bpm: 100, startTime: 1 });
}

// One tap per entry, that many ms after its click; null skips the click.
function tapAlong(cal, lateMs) {
  lateMs.forEach((ms, i) => {
    if (ms !== null) {
      cal.tap(cal.clickTime(i) + ms / 1000);
    }
  });
}

// Mean and median 0, spread about 4.3 ms.
const JITTER = [-6, 4, 0, 7, -3, 2, -5, 1, 6, -2, 3, -7, 5, -4, 0, -1];

describe("tap calibration", () => {
  test("taps 30 ms late give a 30 ms offset, and later hits land 30 ms earlier", () => {
    const cal = calibration();
    tapAlong(
      cal,
      JITTER.map((ms) => 30 + ms),
    );
    const result = cal.result();
    assert.ok(Math.abs(result.offsetMs - 30) < 1e-6, `${result.offsetMs} ms`);
    assert.equal(result.taps, 16);
    assert.equal(TapCalibration.describe(result), "+30 ms (±4 ms)");

    // A hit at 2.5 s into a loop recording since 0, with and without the offset.
    const audio = { hitTime: (ageS = 0) => 2.5 - ageS };
    const positions = [0, TapCalibration.clampOffsetMs(result.offsetMs)].map((recordOffsetMs) => {
      const seq = new LoopSequencer({ audio });
      Object.assign(seq, { isPlaying: true, recordPhase: "recording", recordOffsetMs });
      seq.recordEvent({ id: "pad1", synth: "kick", label: "Kick", color: "#000" }, 100);
      return seq.recordedEvents[0].beatPos;
    });
    const earlierMs = (positions[0] - positions[1]) * 600;
    assert.ok(Math.abs(earlierMs - 30) < 1e-6, `${earlierMs} ms earlier`);
  });

  test("outliers, stray taps and second taps on a click do not move the result", () => {
    const cal = calibration();
    // Twelve taps about 20 ms late; click 12 gets a wild tap 140 ms late,
    // click 13 one 120 ms early, click 14 one 200 ms late (beyond a quarter
    // beat of 150 ms) and click 15 none.
    const late = [...JITTER.slice(0, 12).map((ms) => 20 + ms / 2), 140, -120, 200, null];
    tapAlong(cal, late);
    cal.tap(cal.clickTime(3) + 0.09); // a flam on click 3: the first tap counts
    cal.tap(0.2); // before the first click
    cal.tap(cal.endTime + 0.5); // after the last
    const result = cal.result();
    assert.equal(result.taps, 12);
    assert.ok(Math.abs(result.offsetMs - 20) <= 0.5, `${result.offsetMs} ms`);
    assert.ok(result.spreadMs < 3, `spread ${result.spreadMs} ms`);
  });

  test("too few taps give no result", () => {
    const good = (n) => JITTER.slice(0, n).map((ms) => 25 + ms);
    const cases = [
      ["none", []],
      ["seven", good(7)],
      ["ten, three of them wild", [...good(7), 140, -140, 130]],
      ["sixteen, all beyond a quarter beat", Array(16).fill(160)],
    ];
    for (const [name, late] of cases) {
      const cal = calibration();
      tapAlong(cal, late);
      assert.equal(cal.result(), null, name);
    }
    const cal = calibration();
    tapAlong(cal, good(8));
    assert.equal(cal.result()?.taps, 8, "eight are enough");
  });

  test("clicks are handed out once each, before their time, downbeats every four", () => {
    const cal = calibration();
    assert.deepEqual(cal.clicksUntil(1.0), []);
    assert.deepEqual(cal.clicksUntil(1.65), [
      { time: 1, isDownbeat: true },
      { time: 1.6, isDownbeat: false },
    ]);
    assert.deepEqual(cal.clicksUntil(1.65), []);
    const rest = cal.clicksUntil(100);
    assert.equal(rest.length, 14);
    assert.deepEqual(
      rest.filter((c) => c.isDownbeat).map((c) => Math.round((c.time - 1) / 0.6)),
      [4, 8, 12],
    );
    // Late taps on the last click (at 10 s) count until a quarter beat after it.
    assert.ok(Math.abs(cal.endTime - 10.15) < 1e-9);
  });

  test("offsets clamp to ±200 ms, whole ms, and anything not a number is 0", () => {
    const cases = [
      [30, 30],
      [250, 200],
      [-250, -200],
      ["35", 35],
      ["12.6", 13],
      ["abc", 0],
      ["", 0],
      [null, 0],
      [undefined, 0],
      [Number.NaN, 0],
    ];
    for (const [value, expected] of cases) {
      assert.equal(TapCalibration.clampOffsetMs(value), expected, String(value));
    }
  });

  test("signed ms texts use a true minus sign and ±0 for nothing", () => {
    const cases = [
      [12, "+12 ms"],
      [-8, "\u22128 ms"],
      [0, "±0 ms"],
      [-0.4, "±0 ms"],
      [0.5, "+1 ms"],
      [-199.6, "\u2212200 ms"],
    ];
    for (const [ms, text] of cases) {
      assert.equal(TapCalibration.formatMs(ms), text, String(ms));
    }
    assert.equal(TapCalibration.describe({ offsetMs: -3, spreadMs: 5.6 }), "\u22123 ms (±6 ms)");
  });
});

import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { AudioClock } from "../../page/js/audio-clock.js";

const near = (actual, expected) =>
  assert.ok(Math.abs(actual - expected) < 1e-9, `${actual} ≠ ${expected}`);

// A context that renders a 1024-frame period at once, every 23.2 ms of page
// time, read every 4 ms: most readings are stale by part of a period.
function steppedReadings(clock, { startMs = 1000, untilMs = 1300, offsetS = 7 } = {}) {
  const periodS = 1024 / 44100;
  for (let pageMs = startMs; pageMs <= untilMs; pageMs += 4) {
    const rendered = Math.floor(pageMs / 1000 / periodS) * periodS;
    clock.observe(rendered + offsetS, pageMs);
  }
}

describe("AudioClock", () => {
  test("knows nothing before its first reading", () => {
    assert.equal(new AudioClock().at(1000), null);
  });

  test("reads a stepping clock at its freshest, not at the stale readings", () => {
    const clock = new AudioClock();
    steppedReadings(clock);
    // The true clock runs with the page's, 7 s ahead; a stale reading would be
    // up to a period (23.2 ms) behind it.
    const at = clock.at(1300);
    assert.ok(at <= 1.3 + 7 + 1e-9, `${at} ahead of the clock`);
    assert.ok(at > 1.3 + 7 - 0.005, `${at} more than 5 ms behind the clock`);
    // A moment in the past is read with the same lead.
    near(clock.at(1250) - clock.at(1300), -0.05);
  });

  test("follows the clock set back once the window has passed", () => {
    const clock = new AudioClock(200);
    steppedReadings(clock, { untilMs: 1300 });
    const before = clock.at(1300);
    // A dropout: the context stood still for 40 ms, then went on.
    steppedReadings(clock, { startMs: 1340, untilMs: 1400, offsetS: 7 - 0.04 });
    assert.ok(clock.at(1400) - 1.4 > before - 1.3 - 0.001, "still the old lead inside the window");
    steppedReadings(clock, { startMs: 1404, untilMs: 1700, offsetS: 7 - 0.04 });
    const lead = clock.at(1700) - 1.7;
    assert.ok(lead < 7 - 0.035 && lead > 7 - 0.045, `lead ${lead}`);
  });

  test("starts over when the context's time goes back (a new context)", () => {
    const clock = new AudioClock();
    clock.observe(50, 1000);
    clock.observe(0.5, 1010);
    near(clock.at(1010), 0.5);
  });
});

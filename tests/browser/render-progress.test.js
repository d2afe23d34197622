// The export render's progress listener on Chromium's real offline context:
// the extra pauses report a rising share and leave the rendered sound alone.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 60000 };
const env = useBrowser();
let page;

before(async () => {
  await env.ready;
  ({ page } = await openPage(env.browser, env.url, { pagePath: "/__blank.html", bridge: false }));
});

// Oscillator voices only, so two renders of one loop can be compared sample by
// sample (noise differs from render to render).
async function renderBothInPage({ bpm, bars, count }) {
  const { AudioEngine } = await import("./js/audio-engine.js");
  const pads = [
    { id: "pad1", synth: "kick" },
    { id: "pad2", synth: "cowbell" },
    { id: "pad3", synth: "tomHigh" },
  ];
  const recordedEvents = Array.from({ length: count }, (_, i) => ({
    beatPos: (i * bars * 4) / count + (i % 3) * 0.013,
    padId: pads[i % 3].id,
    vel: 60 + (i % 5) * 15,
  }));
  const engine = new AudioEngine();
  const params = { bpm, bars, pads, recordedEvents };
  const plain = await engine.renderLoopToWavBytes(params);
  const reports = [];
  const withProgress = await engine.renderLoopToWavBytes({
    ...params,
    onProgress: (f) => reports.push(f),
  });
  const a = new Int16Array(plain.buffer, 44);
  const b = new Int16Array(withProgress.buffer, 44);
  let maxDiff = 0;
  let peak = 0;
  for (let i = 0; i < a.length; i++) {
    maxDiff = Math.max(maxDiff, Math.abs(a[i] - b[i]));
    peak = Math.max(peak, Math.abs(a[i]));
  }
  return { lengths: [plain.length, withProgress.length], reports, maxDiff, peak };
}

test("progress rises to 1 and the render sounds as without it", TIMEOUT, async () => {
  const cases = [
    // bpm, bars, hits
    [40, 4, 24],
    [100, 2, 16],
    [240, 1, 1],
  ];
  for (const [bpm, bars, count] of cases) {
    const name = `${bpm} BPM × ${bars}, ${count} hits`;
    const got = await page.evaluate(renderBothInPage, { bpm, bars, count });
    assert.equal(got.lengths[0], got.lengths[1], name);
    assert.ok(got.peak > 1000, `${name}: silent render`);
    assert.ok(got.maxDiff <= 2, `${name}: differs by ${got.maxDiff}`);
    const during = got.reports.slice(0, -1);
    assert.equal(got.reports.at(-1), 1, name);
    assert.ok(during.length >= 4, `${name}: ${got.reports}`);
    assert.ok(
      during.every((f, i) => f > 0 && f < 1 && (i === 0 || f > during[i - 1])),
      `${name}: ${got.reports}`,
    );
  }
});

// An export end to end in Chromium: the real engine renders, the real store
// hands the bytes to a fake shell, and the status line tells each step.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 60000 };
const env = useBrowser();

// `step` ms pass on the clock at every reading, so a slow render is simulated
// without waiting for one.
async function exportInPage({ format, step }) {
  const { AudioEngine } = await import("./js/audio-engine.js");
  const { FileActions } = await import("./js/file-actions.js");
  const { ProjectStore } = await import("./js/project-store.js");
  const { cloneDefaultPads } = await import("./js/constants.js");
  const engine = new AudioEngine();
  const sequencer = {
    bpm: 40,
    bars: 4,
    recordedEvents: [0, 3.5, 7, 15.75].map((beatPos) => ({ padId: "pad1", beatPos, vel: 100 })),
  };
  const statuses = [];
  let clock = 0;
  const actions = new FileActions({
    store: ProjectStore,
    render: (params) => engine.renderLoopToWavBytes(params),
    getState: () => ({
      projectName: "P",
      audio: engine,
      sequencer,
      knobs: [],
      pads: cloneDefaultPads(),
    }),
    setStatus: (text) => statuses.push(text),
    now: () => (clock += step),
  });
  const path = await actions.exportAudio(format);
  const [call] = window.__fakeShell.calls;
  const bytes = call.args.data ?? call.args.wavData;
  return {
    path,
    statuses,
    cmd: call.cmd,
    defaultName: call.args.defaultName,
    size: bytes.length,
    riff: String.fromCharCode(...bytes.slice(0, 4)),
  };
}

test("a long render shows its progress, then the file written", TIMEOUT, async () => {
  const answers = { export_mp3_dialog: { value: "/home/u/Music/loop.mp3" } };
  const { page, context } = await openPage(env.browser, env.url, {
    pagePath: "/__blank.html",
    answers,
  });
  const got = await page.evaluate(exportInPage, { format: "mp3", step: 200 });
  assert.deepEqual(
    [got.path, got.cmd, got.defaultName, got.size, got.riff],
    ["/home/u/Music/loop.mp3", "export_mp3_dialog", "vekko-40bpm-4bars.mp3", 4233644, "RIFF"],
  );
  const [first, ...rest] = got.statuses;
  const last = rest.pop();
  assert.equal(first, "MP3 をレンダリング中...");
  assert.equal(last, "MP3 を書き出しました: loop.mp3");
  const percents = rest.map((text) => {
    const match = /^MP3 をレンダリング中\.\.\. (\d+)%$/.exec(text);
    assert.ok(match, text);
    return Number(match[1]);
  });
  assert.ok(percents.length >= 3, `${percents}`);
  assert.equal(percents.at(-1), 100);
  assert.deepEqual(
    percents,
    [...percents].sort((a, b) => a - b),
  );
  await context.close();
});

test("a quick render shows no progress", TIMEOUT, async () => {
  const answers = { save_binary_dialog: { value: null } };
  const { page, context } = await openPage(env.browser, env.url, {
    pagePath: "/__blank.html",
    answers,
  });
  const got = await page.evaluate(exportInPage, { format: "wav", step: 0 });
  assert.deepEqual(got.statuses, ["WAV をレンダリング中...", "WAV 書き出しをキャンセルしました"]);
  assert.equal(got.size, 4233644);
  await context.close();
});

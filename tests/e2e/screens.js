// Pictures of the real program: the demo beat, the looks and states set
// through the program's own controls, and the README's picture. Shared by
// screens.test.js and scripts/screenshot.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fakeDialogs } from "./fake-dialogs.js";
import { programEnv, startJack, startSender } from "./midi-tools.js";
import { startDriver, until } from "./webdriver.js";

// The window size of a first start.
export const WINDOW = { width: 940, height: 850 };
const DEMO_BPM = 96;
const DEMO_BARS = 2;

// Two bars at 96 bpm, as [pad id, velocity, beat positions].
const DEMO_BEAT = [
  ["pad1", 112, [0, 0.75, 2.5, 4, 4.75, 6.5, 7.25]],
  ["pad2", 108, [1, 3, 5, 7]],
  ["pad5", 78, [3, 7]],
  ["pad3", 92, [0, 0.5, 1, 1.5, 2, 2.5, 3, 4, 4.5, 5, 5.5, 6, 6.5, 7]],
  ["pad3", 58, [0.25, 1.25, 2.25, 4.25, 5.25, 6.25]],
  ["pad12", 88, [3.5, 7.5]],
];
// More rows, for a timeline that has to scroll.
const FILL = [
  ["pad13", 100, [0]],
  ["pad6", 70, [2.75, 6.75]],
  ["pad11", 96, [7, 7.25]],
  ["pad10", 96, [7.5]],
  ["pad9", 104, [7.75]],
  ["pad15", 80, [1.5, 5.5]],
  ["pad16", 60, [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5]],
];

// The demo beat's hits, voiced by `pads` (the page's pad list).
function demoEvents(pads, { full = false } = {}) {
  const parts = full ? [...DEMO_BEAT, ...FILL] : DEMO_BEAT;
  return parts.flatMap(([padId, vel, positions]) => {
    const { synth, label, color } = pads.find((pad) => pad.id === padId);
    return positions.map((beatPos) => ({ beatPos, padId, synth, label, color, vel }));
  });
}

const lastEvent = (session) =>
  session.execute("return document.getElementById('last-event').textContent;");

// Opens `doc` through the toolbar; `fakes` answers the dialog.
export async function openProject(session, fakes, doc) {
  const file = path.join(fakes.dir, "demo.vekko");
  writeFileSync(file, JSON.stringify(doc));
  fakes.answerWith(file);
  await session.execute("window.vekkoApp.setStatus('');");
  await session.click("#open-project");
  await until(
    () => lastEvent(session),
    (s) => s.startsWith("プロジェクトを読み込みました"),
    "opened project",
  );
}

// The demo project with the page's current pads and knobs, a tempo knob
// turned to the demo's tempo (40 to 240 bpm over its travel).
export async function demoProject(session, options) {
  const { pads, knobs } = await session.execute(
    "return { pads: window.vekkoApp.pads, knobs: window.vekkoApp.knobs };",
  );
  return {
    version: 1,
    projectName: "Demo Beat",
    bpm: DEMO_BPM,
    bars: DEMO_BARS,
    knobs: knobs.map((knob) =>
      knob.target === "bpm" ? { ...knob, norm: (DEMO_BPM - 40) / 200 } : knob,
    ),
    pads,
    events: demoEvents(pads, options),
  };
}

// Opens or closes the preferences drawer and waits for its slide to end.
export async function showPreferences(session, open) {
  const isOpen = () =>
    session.execute(
      "return document.getElementById('top-settings-drawer').classList.contains('open');",
    );
  if ((await isOpen()) !== open) {
    await session.click("#top-drawer-handle");
  }
  await settle(session);
}

// Theme ("light" or "dark") and language ("ja" or "en"), chosen in the drawer.
export async function setLook(session, { theme, lang }) {
  await showPreferences(session, true);
  for (const [select, value] of [
    ["theme-select", theme],
    ["lang-select", lang],
  ]) {
    await session.click(`#${select} option[value="${value}"]`);
  }
  await until(
    () => session.execute("return window.vekkoApp.i18n.lang;"),
    (l) => l === lang,
    "language",
  );
  await showPreferences(session, false);
}

// Two animation frames after the page's transitions (0.18 s at most) end.
async function settle(session) {
  await session.executeAsync(`
    await new Promise((r) => setTimeout(r, 250));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
}

// The mouse goes to the page's bare corner first, so that nothing shows its hover.
export async function savePicture(session, file) {
  mkdirSync(path.dirname(file), { recursive: true });
  await session.mouse([{ type: "pointerMove", x: 1, y: 1 }]);
  await settle(session);
  writeFileSync(file, await session.screenshot());
}

// The README's picture: the demo beat playing, light theme, English, with a
// controller on a private JACK server when jackd is there.
export async function readmePicture(file) {
  const fakes = fakeDialogs("vekko-screenshot-");
  const jack = await startJack().catch(() => null);
  const sender = jack ? await startSender(jack.name, "Pad Controller", "MIDI 1") : null;
  const env = { ...fakes.env, ...(jack ? programEnv(jack.name) : {}), LANG: "C.UTF-8" };
  const driver = await startDriver({ ...env, LC_ALL: "C.UTF-8" });
  try {
    const session = await driver.newSession();
    await session.waitForPage();
    await session.cmd("POST", "/window/rect", WINDOW);
    await setLook(session, { theme: "light", lang: "en" });
    await openProject(session, fakes, await demoProject(session));
    await until(
      () => session.execute("return document.getElementById('audio-state').textContent;"),
      (s) => s === "Audio: Ready",
      "audio",
    );
    if (sender) {
      await session.click("#refresh-midi");
      await until(
        () => session.execute("return document.getElementById('midi-status').textContent;"),
        (s) => s === `MIDI: ${sender.name}`,
        "MIDI badge",
      );
    }
    await session.execute("window.vekkoApp.setStatus(window.vekkoApp.i18n.t('footer.ready'));");
    await session.click("#play-toggle");
    // A few beats in, so that the meters are up.
    await until(
      () => session.execute("return window.vekkoApp.sequencer.getCurrentBeatPos();"),
      (beat) => beat > 3,
      "playing",
    );
    await savePicture(session, file);
    await session.close().catch(() => {});
  } finally {
    await driver.stop();
    await sender?.quit();
    await jack?.stop();
    fakes.remove();
  }
}

// Export of the longest loop (40 BPM, 4 bars, 256 hits over the pads) through
// the real program, from a click on the toolbar's WAV or MP3 button to the file
// on disk and the page's answer, split into its stages, for both ways the
// bridge carries the bytes in the same rounds: the render's typed array staged
// as request bodies (what the page does), and as the reference the same bytes
// handed to the store as a list, which goes as JSON numbers:
//   render and encode  the engine's renderLoopToWavBytes and its WAV encoding
//   list               the reference only: the bytes turned into a list
//   stage              staged only: the bytes to the shell as request bodies
//   pack               the bridge writing the command text
//   to the shell       from posting the text to the dialog starting (transit,
//                      parsing and the arguments' checks in the shell)
//   dialog             the fake zenity answering the path at once
//   open and write     the shell creating and writing the file (WAV) or its
//                      temporary WAV (MP3)
//   encoder            ffmpeg, MP3 only, wrapped to log its run
//   back               from the shell's last work to the answer in the page
// Page stages come from wrapping the engine, the store, fetch, JSON.stringify
// and the bridge's message handler; the shell's from its programs' logs and from
// directory watches (times across processes are wall-clock, to about 1 ms).
// References measured in the same rounds: node writing the same WAV bytes,
// the same ffmpeg command line on the same WAV run from node, and the same
// render in headless Chromium. Goals: WAV ≤ 1 s from click to answer, and
// ≤ 100 ms from the store call to the file complete on disk.
// Usage: VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/export-flow.js [rounds, default 5]
import { execFileSync } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  watch,
  writeFileSync,
} from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, startServer } from "../tests/browser/harness.js";
import { startDriver } from "../tests/e2e/webdriver.js";
import { printResult } from "./result.js";
import { lastRun, wallNow, writeTimedPrograms } from "./timed-programs.js";

const ROUNDS = Number(process.argv[2] ?? 5);
const LOOP = { bpm: 40, bars: 4, hits: 256 };
const LONGEST_WAV_BYTES = 4233644;
const GOAL_WAV_MS = 1000;
const GOAL_CALL_MS = 100;
const FORMATS = [
  { key: "wav", label: "WAV", command: "save_binary_dialog", file: "loop.wav" },
  { key: "mp3", label: "MP3", command: "export_mp3_dialog", file: "loop.mp3" },
];
const WAYS = [
  { key: "staged", label: "staged" },
  { key: "list", label: "list" },
];
const COLUMNS = FORMATS.flatMap((format) =>
  WAYS.map((way) => ({
    key: `${format.key}-${way.key}`,
    label: `${format.label} ${way.label}`,
    format,
    way,
  })),
);

if (!process.env.VEKKO_BINARY) {
  console.error("export-flow: set VEKKO_BINARY to a built program (see the usage line)");
  process.exit(2);
}

const dir = mkdtempSync(path.join(os.tmpdir(), "vekko-bench-flow-"));
const outDir = path.join(dir, "out");
const tmpDir = path.join(dir, "tmp");
const refDir = path.join(dir, "ref");
for (const d of [outDir, tmpDir, refDir]) {
  mkdirSync(d);
}
const realFfmpeg = writeTimedPrograms(dir);

// When each file in the watched directories was first named (created) and last
// modified: one write() call of the whole buffer shows as one modification.
const fileEvents = new Map();
const watchers = [outDir, tmpDir].map((d) =>
  watch(d, (type, name) => {
    const at = wallNow();
    const key = `${d}/${name}`;
    const entry = fileEvents.get(key) ?? { first: NaN, last: NaN };
    if (type === "rename" && !Number.isFinite(entry.first)) {
      entry.first = at;
    } else if (type === "change") {
      entry.last = at;
    }
    fileEvents.set(key, entry);
  }),
);
const eventsOf = (file) => fileEvents.get(file) ?? { first: NaN, last: NaN };
// The shell's temporary WAV; anything else the program puts in TMPDIR is left out.
const tempEvents = () =>
  [...fileEvents.entries()].find(([key]) => key.startsWith(`${tmpDir}/vekko-export-`))?.[1] ?? {
    first: NaN,
    last: NaN,
  };

// ---- page side: self-contained, sent as script text ----

// Once per page: timing wrappers on the engine, the store, JSON.stringify and
// the bridge's message handler, all reporting into window.__flow.cur.
async function installFlow() {
  if (window.__flow) {
    return;
  }
  const app = window.vekkoApp;
  await app.ready;
  const { ProjectStore } = await import("./js/project-store.js");
  const flow = { cur: null };
  const now = () => performance.now();
  const audio = app.audio;
  const render = audio.renderLoopToWavBytes;
  audio.renderLoopToWavBytes = async function timedRender(params) {
    const cur = flow.cur;
    const t0 = now();
    try {
      return await render.call(this, params);
    } finally {
      if (cur) {
        cur.renderAt = t0;
        cur.renderEnd = now();
      }
    }
  };
  const Engine = audio.constructor;
  const encode = Engine.encodeWav16;
  Engine.encodeWav16 = function timedEncode(buffer) {
    const t0 = now();
    try {
      return encode.call(this, buffer);
    } finally {
      if (flow.cur) {
        flow.cur.encode = now() - t0;
      }
    }
  };
  for (const name of ["saveWavDialog", "exportMp3Dialog", "exportAacDialog"]) {
    const dialog = ProjectStore[name];
    ProjectStore[name] = async function timedDialog(defaultName, bytes) {
      const cur = flow.cur;
      let arg = bytes;
      if (cur) {
        cur.storeAt = now();
        if (cur.way === "list") {
          arg = Array.from(bytes);
          cur.listEnd = now();
        }
      }
      try {
        return await dialog.call(this, defaultName, arg);
      } finally {
        if (cur) {
          cur.storeEnd = now();
        }
      }
    };
  }
  const fetchOf = window.fetch;
  window.fetch = function timedFetch(resource, ...rest) {
    const cur = flow.cur;
    const answer = fetchOf.call(this, resource, ...rest);
    if (cur && String(resource).startsWith("vekko://app/bytes")) {
      cur.stageAt ??= now();
      cur.stageRequests = (cur.stageRequests ?? 0) + 1;
      answer.then(
        () => {
          cur.stageEnd = now();
        },
        () => {},
      );
    }
    return answer;
  };
  const stringify = JSON.stringify;
  JSON.stringify = function timedStringify(...args) {
    const t0 = now();
    const text = stringify.apply(this, args);
    const cur = flow.cur;
    if (cur && cur.packAt === undefined && typeof text === "string") {
      if (text.startsWith(`{"cmd":"${cur.command}"`)) {
        cur.packAt = t0;
        cur.packEnd = now();
        cur.textLength = text.length;
      }
    }
    return text;
  };
  const handler = window.webkit?.messageHandlers?.vekkoInvoke;
  // Held, or the engine may collect the handler's wrapper and this property with it.
  flow.handler = handler;
  if (handler) {
    const post = handler.postMessage;
    handler.postMessage = function timedPost(text) {
      const cur = flow.cur;
      const ours = cur && cur.packEnd !== undefined && cur.postAt === undefined;
      const t0 = now();
      const wall = Date.now();
      const answer = post.call(this, text);
      if (ours) {
        cur.postAt = t0;
        cur.postWall = wall;
        cur.postEnd = now();
        answer.then(
          () => {
            cur.answerAt = now();
            cur.answerWall = Date.now();
          },
          () => {},
        );
      }
      return answer;
    };
  }
  window.__flow = flow;
}

// One export from a click on the format's toolbar button.
async function exportOnce({ format, way, command, loop }) {
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  seq.stop();
  const tempo = { bpm: seq.bpm, bars: seq.bars };
  seq.bpm = loop.bpm;
  seq.bars = loop.bars;
  // Evenly over the loop (a hit every sixteenth), cycling through the pads.
  const beats = loop.bars * 4;
  seq.recordedEvents = Array.from({ length: loop.hits }, (_, i) => {
    const pad = app.pads[(i * 7) % app.pads.length];
    return {
      beatPos: (i * beats) / loop.hits,
      padId: pad.id,
      synth: pad.synth,
      label: pad.label,
      color: pad.color,
      vel: 60 + ((i * 37) % 68),
    };
  });
  const flow = window.__flow;
  const files = app.files;
  let pending = null;
  files.exportAudio = function capture(...args) {
    pending = Object.getPrototypeOf(files).exportAudio.apply(this, args);
    return pending;
  };
  const cur = { command, way };
  flow.cur = cur;
  let written = null;
  let total = 0;
  const clickWall = Date.now();
  const t0 = performance.now();
  try {
    document.getElementById(`export-${format}`).click();
    if (!pending) {
      throw new Error("the click started no export");
    }
    written = await pending;
    total = performance.now() - t0;
  } finally {
    delete files.exportAudio;
    flow.cur = null;
    seq.recordedEvents = [];
    Object.assign(seq, tempo);
  }
  const rel = (t) => (t === undefined ? null : t - t0);
  return {
    written,
    total,
    clickWall,
    doneWall: Date.now(),
    encode: cur.encode ?? null,
    renderAt: rel(cur.renderAt),
    renderEnd: rel(cur.renderEnd),
    storeAt: rel(cur.storeAt),
    storeEnd: rel(cur.storeEnd),
    listEnd: rel(cur.listEnd),
    stageAt: rel(cur.stageAt),
    stageEnd: rel(cur.stageEnd),
    stageRequests: cur.stageRequests ?? 0,
    packAt: rel(cur.packAt),
    packEnd: rel(cur.packEnd),
    postAt: rel(cur.postAt),
    postEnd: rel(cur.postEnd),
    answerAt: rel(cur.answerAt),
    postWall: cur.postWall ?? null,
    answerWall: cur.answerWall ?? null,
    textLength: cur.textLength ?? null,
  };
}

// The same render in another engine, as a reference.
async function renderAlone({ loop }) {
  const { AudioEngine } = await import("/js/audio-engine.js");
  const { cloneDefaultPads } = await import("/js/constants.js");
  const pads = cloneDefaultPads();
  const beats = loop.bars * 4;
  const recordedEvents = Array.from({ length: loop.hits }, (_, i) => {
    const pad = pads[(i * 7) % pads.length];
    return {
      beatPos: (i * beats) / loop.hits,
      padId: pad.id,
      synth: pad.synth,
      vel: 60 + ((i * 37) % 68),
    };
  });
  const t0 = performance.now();
  const bytes = await new AudioEngine().renderLoopToWavBytes({
    bpm: loop.bpm,
    bars: loop.bars,
    pads,
    recordedEvents,
  });
  return { ms: performance.now() - t0, bytes: bytes.length };
}

// ---- driver side ----

const median = (xs) => {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length === 0 ? NaN : v[Math.floor(v.length / 2)];
};
// Without "-0" for a value that rounds to zero.
const fmt = (v, digits = 0) =>
  Number.isFinite(v) ? (v + 0).toFixed(digits).replace(/^-(0\.?0*)$/, "$1") : "—";

// From page time `from` to `to`; NaN when the stage did not happen.
const span = (from, to) => (from === null || to === null ? NaN : to - from);

// Stage figures of one export, in ms.
function stagesOf(kind, page, target) {
  const zenity = lastRun(dir, "zenity");
  const file = eventsOf(target);
  const s = {
    total: page.total,
    render: page.renderEnd - page.renderAt - page.encode,
    encode: page.encode,
    list: span(page.storeAt, page.listEnd),
    stage: span(page.stageAt, page.stageEnd),
    stageRequests: page.stageRequests,
    pack: page.packEnd - page.packAt,
    post: page.postEnd - page.postAt,
    toShell: zenity.start - page.postWall,
    dialog: zenity.end - zenity.start,
    after: page.total - page.storeEnd,
    size: statSync(target).size,
    textLength: page.textLength,
  };
  if (kind.key === "wav") {
    s.open = file.first - zenity.end;
    s.write = file.last - file.first;
    s.back = page.answerWall - file.last;
    s.onDisk = file.last - page.clickWall;
  } else {
    const ffmpeg = lastRun(dir, "ffmpeg");
    const temp = tempEvents();
    s.open = temp.first - zenity.end;
    s.write = temp.last - temp.first;
    s.spawn = ffmpeg.start - temp.last;
    s.encoder = ffmpeg.end - ffmpeg.start;
    s.back = page.answerWall - ffmpeg.end;
    s.onDisk = file.last - page.clickWall;
  }
  s.callToDisk = s.onDisk - page.storeAt;
  // Transit both ways against the shell's own work.
  const ran = (v) => (Number.isFinite(v) ? v : 0);
  s.bridge = ran(s.list) + ran(s.stage) + s.pack + s.toShell + s.back;
  s.shell = s.dialog + s.open + s.write + (s.spawn ?? 0) + (s.encoder ?? 0);
  return s;
}

async function main() {
  const loadBefore = os.loadavg();
  const uptimeBefore = execFileSync("uptime", { encoding: "utf8" }).trim();
  const server = await startServer();
  const browser = await launchBrowser();
  const driver = await startDriver({ PATH: `${dir}:${process.env.PATH}`, TMPDIR: tmpDir });
  const figures = Object.fromEntries(COLUMNS.map((c) => [c.key, []]));
  const refs = {
    nodeWrite: [],
    nodeFfmpeg: [],
    chromiumRender: [],
    bytes: 0,
    mp3Size: 0,
  };
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${server.url}/__blank.html`);

    const session = await driver.newSession();
    await session.waitForPage();
    await session.cmd("POST", "/timeouts", { script: 600000 });
    const run = async (fn, args) => {
      const answer = await session.executeAsync(
        `await (${installFlow})(); return (${fn})(${JSON.stringify(args)});`,
      );
      if (answer.error) {
        throw new Error(answer.error);
      }
      return answer.value;
    };

    const refWav = path.join(refDir, "same.wav");
    let wavBytes = null;
    // Round 0 warms every path and is not counted.
    for (let round = 0; round <= ROUNDS; round++) {
      for (const { key, format: kind, way } of COLUMNS) {
        const target = path.join(outDir, kind.file);
        rmSync(target, { force: true });
        writeFileSync(path.join(dir, "answer"), `${target}\n`);
        // The removal's own event first, so that it is not taken for the creation.
        await new Promise((resolve) => setTimeout(resolve, 50));
        fileEvents.clear();
        const result = await run(exportOnce, {
          format: kind.key,
          way: way.key,
          command: kind.command,
          loop: LOOP,
        });
        if (result.written !== target) {
          throw new Error(`${kind.label} export answered ${JSON.stringify(result.written)}`);
        }
        // Late watch events, if any, before reading them.
        await new Promise((resolve) => setTimeout(resolve, 50));
        const s = stagesOf(kind, result, target);
        if (kind.key === "wav") {
          if (s.size !== LONGEST_WAV_BYTES) {
            throw new Error(`WAV of ${s.size} bytes, expected ${LONGEST_WAV_BYTES}`);
          }
          wavBytes = readFileSync(target);
        }
        if (round > 0) {
          figures[key].push(s);
        }
      }
      // References on the same bytes, in the same round.
      rmSync(refWav, { force: true });
      const w0 = performance.now();
      writeFileSync(refWav, wavBytes);
      const nodeWrite = performance.now() - w0;
      const refMp3 = path.join(refDir, "same.mp3");
      const f0 = performance.now();
      execFileSync(
        realFfmpeg,
        ["-y", "-i", refWav, "-codec:a", "libmp3lame", "-b:a", "320k", refMp3],
        { stdio: "ignore" },
      );
      const nodeFfmpeg = performance.now() - f0;
      const chromium = await page.evaluate(renderAlone, { loop: LOOP });
      if (round > 0) {
        refs.nodeWrite.push(nodeWrite);
        refs.nodeFfmpeg.push(nodeFfmpeg);
        refs.chromiumRender.push(chromium.ms);
        refs.bytes = chromium.bytes;
        refs.mp3Size = statSync(refMp3).size;
      }
    }
    await session.close();
    await context.close();
  } finally {
    for (const w of watchers) {
      w.close();
    }
    await driver.stop();
    await browser.close();
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  }
  print({ figures, refs, loadBefore, uptimeBefore, browserVersion: browser.version() });
}

function print({ figures, refs, loadBefore, uptimeBefore, browserVersion }) {
  const load = (values) => values.map((l) => l.toFixed(2)).join(" ");
  console.log(
    `Export of the longest loop (${LOOP.bpm} BPM, ${LOOP.bars} bars, ${LOOP.hits} hits) through ${process.env.VEKKO_BINARY},` +
      ` from a click on the toolbar button; median of ${ROUNDS} after a warm-up round, ms`,
  );
  console.log(
    `${os.cpus().length} cores, load average ${load(loadBefore)} before, ${load(os.loadavg())} after (${uptimeBefore})`,
  );
  const rows = [
    ["render (engine, without encoding)", "render"],
    ["encode (WAV encoding)", "encode"],
    ["list (store: bytes to a list)", "list"],
    ["stage (bytes as request bodies)", "stage"],
    ["  requests", "stageRequests"],
    ["pack (bridge: command text)", "pack", 1],
    ["to the shell (post → dialog start)", "toShell"],
    ["  of which the post call", "post"],
    ["dialog (fake zenity)", "dialog", 1],
    ["open (dialog end → file created)", "open", 1],
    ["write (WAV; temporary WAV for MP3)", "write", 1],
    ["spawn (written → ffmpeg start)", "spawn", 1],
    ["encoder (ffmpeg)", "encoder"],
    ["back (shell done → page answer)", "back", 1],
    ["after (answer → export done)", "after", 1],
    ["total: click → export done", "total"],
    ["  file complete on disk, from click", "onDisk"],
    ["store call → file complete on disk", "callToDisk"],
    ["bridge: list/stage, pack, to shell, back", "bridge"],
    ["shell's own work", "shell"],
  ];
  console.log(`${"stage".padEnd(41)}${COLUMNS.map((c) => c.label.padStart(12)).join("")}   runs`);
  // Short stages with a decimal: the page's and the watch's clocks step by about 1 ms.
  for (const [label, key, digits = 0] of rows) {
    const cells = COLUMNS.map((c) =>
      fmt(median(figures[c.key].map((s) => s[key])), digits).padStart(12),
    );
    const runs = COLUMNS.map((c) =>
      figures[c.key].some((s) => Number.isFinite(s[key]))
        ? `${c.label} [${figures[c.key].map((s) => fmt(s[key], digits)).join(", ")}]`
        : "",
    )
      .filter(Boolean)
      .join("  ");
    console.log(`${label.padEnd(41)}${cells.join("")}   ${runs}`);
  }
  const sizes = FORMATS.map(
    (f) => `${f.label} ${median(figures[`${f.key}-staged`].map((s) => s.size))} bytes`,
  );
  const texts = WAYS.map(
    (w) => `${w.label} ${median(figures[`wav-${w.key}`].map((s) => s.textLength))} characters`,
  );
  console.log(`output: ${sizes.join(", ")}; WAV command text: ${texts.join(", ")}`);
  for (const f of FORMATS) {
    const [staged, list] = WAYS.map((w) =>
      median(figures[`${f.key}-${w.key}`].map((s) => s.callToDisk)),
    );
    console.log(
      `${f.label} store call → file on disk: staged ${fmt(staged)} ms against the list ${fmt(list)} ms (${(list / staged).toFixed(1)}×)`,
    );
  }

  console.log("\nreferences in the same rounds, median ms");
  // The watch cannot time node's own write (its loop is blocked meanwhile), so
  // the reference is the whole open, write and close.
  const wavOpenWrite = median(figures["wav-staged"].map((s) => s.open + s.write));
  const nodeWrite = median(refs.nodeWrite);
  console.log(
    `  node writes the same ${LONGEST_WAV_BYTES} bytes (open, write, close): ${fmt(nodeWrite, 1)}` +
      ` [${refs.nodeWrite.map((x) => fmt(x, 1)).join(", ")}]; the shell's open + write of the WAV` +
      ` ${fmt(wavOpenWrite, 1)} = ${(wavOpenWrite / nodeWrite).toFixed(1)}×`,
  );
  const encoder = median(figures["mp3-staged"].map((s) => s.encoder));
  const nodeFfmpeg = median(refs.nodeFfmpeg);
  console.log(
    `  node runs the same ffmpeg line on the same WAV: ${fmt(nodeFfmpeg)} [${refs.nodeFfmpeg.map((x) => fmt(x)).join(", ")}]` +
      ` (${refs.mp3Size} bytes); the program's encoder ${fmt(encoder)} = ${(encoder / nodeFfmpeg).toFixed(2)}×`,
  );
  const webkitRender = median(figures["wav-staged"].map((s) => s.render + s.encode));
  const chromium = median(refs.chromiumRender);
  console.log(
    `  Chromium ${browserVersion} renders the same loop (with encoding): ${fmt(chromium)}` +
      ` [${refs.chromiumRender.map((x) => fmt(x)).join(", ")}], ${refs.bytes} bytes;` +
      ` the web view's render + encode ${fmt(webkitRender)} = ${(webkitRender / chromium).toFixed(2)}×`,
  );
  const wavTotal = median(figures["wav-staged"].map((s) => s.total));
  const wavToDisk = median(figures["wav-staged"].map((s) => s.callToDisk));
  console.log(
    `\ngoal WAV ≤ ${GOAL_WAV_MS} ms from click to answer: ${fmt(wavTotal)} ms — ${wavTotal <= GOAL_WAV_MS ? "met" : "MISSED"};` +
      ` store call → file ≤ ${GOAL_CALL_MS} ms: ${fmt(wavToDisk)} ms — ${wavToDisk <= GOAL_CALL_MS ? "met" : "MISSED"}`,
  );
  const of = (column, key) => median(figures[column].map((s) => s[key]));
  const listRef = "the same bytes as a list (JSON numbers)";
  printResult("export-flow", "webkit", [
    {
      name: "WAV export, click → answer, staged",
      unit: "ms",
      value: wavTotal,
      ref: of("wav-list", "total"),
      refName: listRef,
      goal: `≤ ${GOAL_WAV_MS}`,
      met: wavTotal <= GOAL_WAV_MS,
    },
    ...FORMATS.map((f) => {
      const staged = of(`${f.key}-staged`, "callToDisk");
      return {
        name: `${f.label} export, store call → file on disk, staged`,
        unit: "ms",
        value: staged,
        ref: of(`${f.key}-list`, "callToDisk"),
        refName: listRef,
        ...(f.key === "wav" && { goal: `≤ ${GOAL_CALL_MS}`, met: staged <= GOAL_CALL_MS }),
      };
    }),
    {
      name: "shell's open + write of the WAV",
      unit: "ms",
      value: wavOpenWrite,
      ref: nodeWrite,
      refName: "node writing the same bytes",
    },
    {
      name: "MP3 encoder run by the shell",
      unit: "ms",
      value: encoder,
      ref: nodeFfmpeg,
      refName: "the same ffmpeg line run from node",
    },
    {
      name: "render + encode of the longest loop in the web view",
      unit: "ms",
      value: webkitRender,
      ref: chromium,
      refName: "Chromium, same render",
    },
  ]);
}

await main();

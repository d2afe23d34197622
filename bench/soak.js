// Soak: the real program plays a 4-bar loop at 240 BPM holding 2,000 hits
// (500 hits a second) for 10 minutes while MIDI notes arrive at 50 a second
// from a sender on a private JACK server (as bench/midi-latency.js does), and
// reports
//   - late beats and loop hits. The sequencer keeps no lateness record of its
//     own: what shows lateness is how far ahead of the audio clock it places
//     each click and hit, so its two scheduling calls into the engine are
//     wrapped (as bench/sequencer-lateness.js does). Late: placed at a time the
//     audio clock had already passed, so it sounds late; under 5 ms ahead: at
//     risk, as the lateness benchmarks count. Also the longest gap between
//     scheduler ticks (over 95 ms, a beat may be placed late);
//   - the notes the page received against those sent, and that the audio clock
//     kept up with the wall clock;
//   - memory: the resident size of the program (the UI process), its
//     WebKitWebProcess and WebKitNetworkProcess, sampled 30 times over the
//     run. The web process's size saws up and down with its garbage collector,
//     so one sample says little: flat means the median of the last third of
//     the samples after the warm-up (the first minute, or the first tenth of a
//     shorter run) is within 10 % (or 10 MiB) of the first third's.
// Exits 1 when a beat or hit was late, notes were lost, or memory grew.
//   cmake --build build/<dir> && VEKKO_BINARY=$PWD/build/<dir>/vekko xvfb-run -a node bench/soak.js \
//     [--minutes N, default 10] [--notes-per-second N, default 50; 0 for the loop alone]
// Without VEKKO_BINARY it runs build/bench-release/vekko (bench/run builds it).
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.VEKKO_BINARY ??= path.join(ROOT, "build/bench-release/vekko");
const { startDriver } = await import("../tests/e2e/webdriver.js");
const { programEnv, startJack, startSender } = await import("../tests/e2e/midi-tools.js");

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const MINUTES = option("--minutes", 10);
const NOTES_PER_SECOND = option("--notes-per-second", 50);
const BPM = 240;
const BARS = 4;
const HITS = 2000;
const CHUNK_SECONDS = 10; // the sender's notes go in commands this long
const FIRST_PAD_NOTE = 36;
const PADS = 16;
const NEAR_S = 0.005;
const LONG_GAP_MS = 95;
const WARM_S = Math.min(60, (MINUTES * 60) / 10);
const SAMPLES = 30;
const FLAT_SHARE = 0.1;
const FLAT_MIB = 10;

if (!(MINUTES > 0) || !(NOTES_PER_SECOND >= 0)) {
  console.error("usage: node bench/soak.js [--minutes N] [--notes-per-second N]");
  process.exit(2);
}
if (!existsSync(process.env.VEKKO_BINARY)) {
  console.error(`soak: no program at ${process.env.VEKKO_BINARY}; build it or set VEKKO_BINARY`);
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kib) => kib / 1024;

// ---- page side, sent as script text ----

// Opens the loop as a project would be opened, wraps the scheduling calls,
// counts the notes the page hears and starts the loop.
async function startLoop({ bpm, bars, hits, nearS, longGapMs }) {
  const app = window.vekkoApp;
  await app.ready;
  const audio = app.audio;
  const seq = app.sequencer;
  const ctx = audio.ensureAudio();
  await ctx.resume();
  const totalBeats = bars * 4;
  // Spread over the loop by the golden ratio, cycling through the pads.
  const events = Array.from({ length: hits }, (_, i) => {
    const pad = app.pads[(i * 7) % app.pads.length];
    return {
      beatPos: Math.round(((i * 0.6180339887) % 1) * totalBeats * 1e4) / 1e4,
      padId: pad.id,
      synth: pad.synth,
      label: pad.label,
      color: pad.color,
      vel: 60 + ((i * 37) % 68),
    };
  });
  if (!app._openProject({ projectName: "Soak", bpm, bars, metronomeOn: true, events })) {
    throw new Error("the project did not open");
  }
  const soak = {
    beats: { all: 0, late: 0, near: 0, minLead: Infinity },
    hits: { all: 0, late: 0, near: 0, minLead: Infinity },
    ticks: 0,
    maxTickGapMs: 0,
    windowGapMs: 0,
    longGaps: 0,
    notes: 0,
    wallStart: performance.now(),
    audioStart: ctx.currentTime,
  };
  const note = (into, time) => {
    const lead = time - ctx.currentTime;
    into.all++;
    into.late += lead < 0 ? 1 : 0;
    into.near += lead < nearS ? 1 : 0;
    into.minLead = Math.min(into.minLead, lead);
  };
  const click = audio.scheduleMetronomeClick.bind(audio);
  audio.scheduleMetronomeClick = (time, isDownbeat) => {
    note(soak.beats, time);
    click(time, isDownbeat);
  };
  const trigger = audio.triggerSynth.bind(audio);
  audio.triggerSynth = (voice, vel, time) => {
    // A pad played now has no time; only the loop's hits are scheduled.
    if (time !== undefined && time !== null) {
      note(soak.hits, time);
    }
    trigger(voice, vel, time);
  };
  const tick = seq._schedulerTick.bind(seq);
  let lastTick = 0;
  seq._schedulerTick = () => {
    const t = performance.now();
    if (lastTick > 0) {
      soak.maxTickGapMs = Math.max(soak.maxTickGapMs, t - lastTick);
      soak.windowGapMs = Math.max(soak.windowGapMs, t - lastTick);
      soak.longGaps += t - lastTick > longGapMs ? 1 : 0;
    }
    lastTick = t;
    soak.ticks++;
    tick();
  };
  await window.vekkoShell.listen("midi-note", () => soak.notes++);
  window.__soak = soak;
  app.togglePlay();
  return { playing: seq.isPlaying, events: seq.recordedEvents.length, state: ctx.state };
}

function readSoak() {
  const app = window.vekkoApp;
  const seq = app.sequencer;
  const soak = window.__soak;
  const ctx = app.audio.ensureAudio();
  const windowGapMs = soak.windowGapMs;
  soak.windowGapMs = 0;
  return {
    ...soak,
    windowGapMs,
    wallS: (performance.now() - soak.wallStart) / 1000,
    audioS: ctx.currentTime - soak.audioStart,
    playing: seq.isPlaying,
    events: seq.recordedEvents.length,
    screenTimers: seq.uiBeatTimers.size,
    kept: seq.captureBuffer.size,
  };
}

// ---- the processes ----

const childrenOf = (pid) => {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" })
      .trim()
      .split("\n")
      .map(Number);
  } catch {
    return [];
  }
};
const commOf = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
// Processor time used so far (user + system), in seconds.
const CLOCK_TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
};
const statusKiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// The program WebKitWebDriver started, and the web and network processes it started.
function processesOf(driver) {
  const [program] = childrenOf(driver.proc.pid);
  const found = { program };
  for (const pid of childrenOf(program)) {
    const comm = commOf(pid);
    if (comm.startsWith("WebKitWebProces")) {
      found.web = pid;
    } else if (comm.startsWith("WebKitNetworkPr")) {
      found.network = pid;
    }
  }
  if (!found.program || !found.web || !found.network) {
    throw new Error(`missing processes: ${JSON.stringify(found)}`);
  }
  return found;
}

const PROCESS_LABELS = {
  program: "vekko",
  web: "WebKitWebProcess",
  network: "WebKitNetworkProcess",
};

function memory(pids) {
  return Object.fromEntries(
    Object.entries(pids).map(([key, pid]) => [
      key,
      { rss: statusKiB(pid, "VmRSS"), anon: statusKiB(pid, "RssAnon"), cpu: cpuSeconds(pid) },
    ]),
  );
}

// ---- the report ----

// One line per sample: sizes now; processor share of one core, notes heard,
// late beats and hits, and the longest gap between scheduler ticks since the
// last sample; the screen timers pending.
const COLUMNS = [
  ["min", 5],
  ["vekko MiB", 11],
  ["web MiB", 9],
  ["net MiB", 9],
  ["web %cpu", 10],
  ["vekko %cpu", 12],
  ["notes", 7],
  ["beats late/all", 16],
  ["hits late/all", 15],
  ["gap ms", 8],
  ["timers", 8],
  ["load", 6],
];

function printHeader() {
  console.log(
    "\nresident sizes (the program, its web and network processes); since the previous sample:" +
      " processor as % of one core, MIDI notes heard, beats and loop hits placed late and all placed," +
      " the longest gap between scheduler ticks; screen timers pending; load average",
  );
  console.log(COLUMNS.map(([label, width]) => label.padStart(width)).join(""));
}

function printSample(sample, prev) {
  const p = sample.page;
  const q = prev?.page;
  const seconds = prev ? sample.atS - prev.atS : 0;
  const cpu = (k) =>
    prev ? `${((100 * (sample.mem[k].cpu - prev.mem[k].cpu)) / seconds).toFixed(0)}` : "—";
  const since = (part) =>
    `${p[part].late - (q?.[part].late ?? 0)}/${p[part].all - (q?.[part].all ?? 0)}`;
  const cells = [
    (sample.atS / 60).toFixed(1),
    ...Object.keys(PROCESS_LABELS).map((k) => mib(sample.mem[k].rss).toFixed(1)),
    cpu("web"),
    cpu("program"),
    String(p.notes - (q?.notes ?? 0)),
    since("beats"),
    since("hits"),
    p.windowGapMs.toFixed(0),
    String(p.screenTimers),
    os.loadavg()[0].toFixed(1),
  ];
  console.log(cells.map((cell, i) => cell.padStart(COLUMNS[i][1])).join(""));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Memory: the first and last thirds of the samples after the warm-up.
function verdicts(samples, end, sent) {
  const lines = [];
  let ok = true;
  const warm = samples.filter((x) => x.atS >= WARM_S);
  const third = Math.max(1, Math.floor(warm.length / 3));
  const early = warm.slice(0, third);
  const late = warm.slice(-third);
  for (const [key, label] of Object.entries(PROCESS_LABELS)) {
    const of = (list, field = "rss") => median(list.map((x) => x.mem[key][field]));
    const sizes = samples.map((x) => x.mem[key].rss);
    const grew = of(late) - of(early);
    const flat = grew <= Math.max(of(early) * FLAT_SHARE, FLAT_MIB * 1024);
    ok &&= flat;
    const fmt = (kib) => mib(kib).toFixed(1);
    lines.push(
      `${label}: RSS ${fmt(samples[0].mem[key].rss)} MiB at the start, ${fmt(end.mem[key].rss)} MiB at the end` +
        ` (${fmt(Math.min(...sizes))}-${fmt(Math.max(...sizes))}); median ${fmt(of(early))} → ${fmt(of(late))} MiB` +
        ` (${grew >= 0 ? "+" : ""}${((100 * grew) / of(early)).toFixed(1)} %), anonymous ${fmt(of(early, "anon"))}` +
        ` → ${fmt(of(late, "anon"))} MiB — ${flat ? "flat" : "GREW"}`,
    );
  }
  const spent = (key) =>
    (100 * (end.mem[key].cpu - samples[0].mem[key].cpu)) / (end.atS - samples[0].atS);
  lines.push(
    `processor, mean over the run: ${Object.entries(PROCESS_LABELS)
      .map(([key, label]) => `${label} ${spent(key).toFixed(0)} %`)
      .join(", ")} of one core`,
  );
  const p = end.page;
  const lateCount = p.beats.late + p.hits.late;
  ok &&= lateCount === 0 && p.notes === sent && p.playing;
  lines.push(
    `late (placed after the audio clock had passed them): beats ${p.beats.late} of ${p.beats.all},` +
      ` loop hits ${p.hits.late} of ${p.hits.all} — ${lateCount === 0 ? "none" : "LATE"}`,
  );
  const lead = (s) => (Number.isFinite(s) ? (s * 1000).toFixed(1) : "—");
  lines.push(
    `placed under ${NEAR_S * 1000} ms ahead: beats ${p.beats.near}, loop hits ${p.hits.near};` +
      ` smallest lead: beat ${lead(p.beats.minLead)} ms, hit ${lead(p.hits.minLead)} ms`,
  );
  lines.push(
    `scheduler: ${p.ticks} ticks, longest gap ${p.maxTickGapMs.toFixed(0)} ms,` +
      ` ${p.longGaps} gaps over ${LONG_GAP_MS} ms; audio clock ${p.audioS.toFixed(1)} s in ${p.wallS.toFixed(1)} s`,
  );
  lines.push(
    `MIDI: ${p.notes} of ${sent} notes reached the page — ${p.notes === sent ? "all" : "LOST"};` +
      ` loop still playing: ${p.playing}, ${p.events} hits in the loop`,
  );
  return { lines, ok };
}

// ---- main ----

const loadStart = os.loadavg();
const jack = await startJack();
let sender = null;
let driver = null;
let exitCode = 1;
const stopAll = async () => {
  await driver?.stop();
  await sender?.quit();
  await jack.stop();
};
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => stopAll().then(() => process.exit(130)));
}
try {
  sender = await startSender(jack.name, "vekko-soak-sender");
  driver = await startDriver(programEnv(jack.name));
  const session = await driver.newSession();
  await session.waitForPage();
  await session.cmd("POST", "/timeouts", { script: 120000 });
  const inputs = await session.executeAsync(
    `return window.vekkoShell.invoke("refresh_midi_inputs");`,
  );
  if (!inputs.value?.includes(sender.name)) {
    throw new Error(`the program did not connect the sender: ${JSON.stringify(inputs)}`);
  }
  const pids = processesOf(driver);
  const page = async (fn, args = {}) => {
    const answer = await session.executeAsync(`return (${fn})(${JSON.stringify(args)});`);
    if (answer.error) {
      throw new Error(answer.error);
    }
    return answer.value;
  };
  const loaded = memory(pids);
  const started = await page(startLoop, {
    bpm: BPM,
    bars: BARS,
    hits: HITS,
    nearS: NEAR_S,
    longGapMs: LONG_GAP_MS,
  });
  if (!started.playing || started.events !== HITS) {
    throw new Error(`the loop did not start: ${JSON.stringify(started)}`);
  }
  console.log(
    `Soak: ${MINUTES} min, ${BARS} bars at ${BPM} BPM with ${HITS} hits` +
      ` (${((HITS * BPM) / (BARS * 4 * 60)).toFixed(0)} a second), ${NOTES_PER_SECOND} MIDI notes a second` +
      ` through JACK server ${jack.name}; ${process.env.VEKKO_BINARY}`,
  );
  console.log(
    `${os.cpus().length} cores, load average ${loadStart.map((l) => l.toFixed(2)).join(" ")} at start;` +
      ` audio ${started.state}; pids ${JSON.stringify(pids)}`,
  );
  console.log(
    `after loading, before playing: ${Object.entries(PROCESS_LABELS)
      .map(([k, label]) => `${label} ${mib(loaded[k].rss).toFixed(1)} MiB`)
      .join(", ")}`,
  );
  printHeader();

  // The sender plays in commands of CHUNK_SECONDS while samples are taken.
  const runMs = MINUTES * 60000;
  const t0 = Date.now();
  let sent = 0;
  const playing = (async () => {
    while (NOTES_PER_SECOND > 0 && Date.now() - t0 < runMs) {
      const seconds = Math.min(CHUNK_SECONDS, (runMs - (Date.now() - t0)) / 1000);
      const count = Math.max(1, Math.round(seconds * NOTES_PER_SECOND));
      await sender.command(
        `padnotes ${count} ${Math.round(1e6 / NOTES_PER_SECOND)} ${FIRST_PAD_NOTE} ${PADS}`,
        seconds * 1000 + 60000,
      );
      sent += count;
    }
  })();
  const sample = async () => ({
    atS: (Date.now() - t0) / 1000,
    mem: memory(pids),
    page: await page(readSoak),
  });
  const samples = [];
  for (let i = 0; i < SAMPLES; i++) {
    await sleep(Math.max(0, t0 + (i * runMs) / SAMPLES - Date.now()));
    samples.push(await sample());
    printSample(samples.at(-1), samples.at(-2));
  }
  await sleep(Math.max(0, t0 + runMs - Date.now()));
  await playing;
  await sleep(1000); // the last notes on their way through the period
  const end = await sample();
  samples.push(end);
  printSample(end, samples.at(-2));

  console.log(
    `\nload average ${os
      .loadavg()
      .map((l) => l.toFixed(2))
      .join(
        " ",
      )} at the end; memory medians over the samples after ${WARM_S} s, first third → last third`,
  );
  const { lines, ok } = verdicts(samples, end, sent);
  for (const line of lines) {
    console.log(line);
  }
  console.log(ok ? "soak: passed" : "soak: FAILED");
  exitCode = ok ? 0 : 1;
  await session.close();
} finally {
  await stopAll();
}
process.exit(exitCode);

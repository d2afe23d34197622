// MIDI through the real program: latency from the sender's sendMessage to the
// page's "midi-note" handler, beside a plain RtMidi receiver listening to the
// same notes in the same run (the floor):
//   1. the first note of a session, once start-up has built the sound (fresh starts);
//   2. 300 notes 8 ms apart, each on a pad, so pads light and sound meanwhile;
//      then again with parts of the page's work switched off in turn, each run
//      with the processors' time spent by the program's threads (by role) and
//      the X server, to show what the notes wait behind;
//   3. a flood of 1,000 control changes per second for 30 s to knob 1's control;
//   4. where the page places hits it hears while the loop plays, with and
//      without the shell's arrival stamps.
// Both sides stamp with the system clock; the page's clock has 1 ms steps.
// The page's stamp comes from a listener subscribed after the controller's, so
// it includes the controller's own handling (pads played, knob redrawn, autosave).
//
//   cmake --build build/<dir> && VEKKO_BINARY=$PWD/build/<dir>/vekko xvfb-run -a node bench/midi-latency.js [--no-flood]
//
// It starts a private JACK server on the dummy backend (1024 frames at 44.1 kHz,
// a 23.2 ms period) unless VEKKO_TEST_JACK_SERVER names a running one.
import { execSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { cpus } from "node:os";
import { AudioClock } from "../page/js/audio-clock.js";
import { startDriver } from "../tests/e2e/webdriver.js";
import { programEnv, startJack, startReceiver, startSender } from "../tests/e2e/midi-tools.js";
import { printResult } from "./result.js";

// The goal's load: 125 notes per second, every one on a pad, so pads light and sound.
const NOTES = 300;
const NOTE_GAP_US = 8000;
const FIRST_PAD_NOTE = 36;
const PADS = 16;
const FIRST_NOTE_STARTS = 3;
const FLOOD_PER_SECOND = 1000;
const FLOOD_SECONDS = process.argv.includes("--no-flood") ? 0 : 30;
const FLOOD_CC = 3; // knob 1's default control

// Parts of the controller's work per note, switched off in turn: the label,
// then the methods that do the work, each as its owner (a property of the
// controller, or "" for itself) and name.
const STAGES = [
  ["without the pad light", [["padGrid", "flash"]]],
  ["without the sound", [["", "_sound"]]],
  ["without the status text", [["statusBar", "show"]]],
  [
    "sounding, with nothing drawn (no pad light, status text or meter)",
    [
      ["padGrid", "flash"],
      ["statusBar", "show"],
      ["levelMeter", "wake"],
      ["levelMeter", "_frame"], // ends a meter already running at its next frame
    ],
  ],
  ["with no controller work", [["", "handleMidiNote"]]],
];

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
// As the sender numbers its pad notes.
const idOf = (note, velocity) => (velocity - 1) * PADS + note - FIRST_PAD_NOTE;

function summary(label, values, expected) {
  const sorted = [...values].sort((a, b) => a - b);
  const fmt = (x) => x.toFixed(2);
  console.log(
    `${label}: ${sorted.length}/${expected} notes, median ${fmt(quantile(sorted, 0.5))} ms, ` +
      `p99 ${fmt(quantile(sorted, 0.99))} ms, max ${fmt(sorted.at(-1))} ms`,
  );
  return { median: quantile(sorted, 0.5), p99: quantile(sorted, 0.99) };
}

// Latencies in ms, by note id, from "sent I NS" lines and arrival stamps in ms.
function latenciesMs(sentLines, arrivals) {
  const sentMs = new Map(
    sentLines.map((line) => {
      const [, i, ns] = line.split(" ");
      return [Number(i), Number(BigInt(ns) / 1000n) / 1000];
    }),
  );
  return arrivals.filter(([id]) => sentMs.has(id)).map(([id, ms]) => ms - sentMs.get(id));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where the processors' time goes while notes play: the program's and its web
// view's threads by role, and the X server, as shares of all processors.
// On a machine without a GPU the web view composites every frame in Mesa's
// software rasteriser; these shares show what the notes wait behind.
const THREAD_ROLES = [
  ["web view drawing", /^(llvmpipe|SkiaCPUWorker|SkiaGPUWorker|.*Compositor)/],
  ["page's main thread", /^WebKitWebProces/],
  ["page's audio", /^webaudio/],
  ["shell", /^vekko/],
  ["X server", /^X/],
];

function threadTicks(pid) {
  const ticks = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return ticks;
  }
  for (const tid of tasks) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const role = THREAD_ROLES.find(([, pattern]) => pattern.test(name))?.[0] ?? "other";
      ticks.set(role, (ticks.get(role) ?? 0) + Number(fields[11]) + Number(fields[12]));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return ticks;
}

function programCpu() {
  const pids = execSync("pgrep -f -- '--automation$'; pgrep WebKitWebProces; pgrep -x Xvfb; true")
    .toString()
    .split("\n")
    .filter(Boolean);
  const total = new Map();
  for (const pid of pids) {
    for (const [role, n] of threadTicks(pid)) {
      total.set(role, (total.get(role) ?? 0) + n);
    }
  }
  return { at: performance.now(), total };
}

function cpuShares(before, after) {
  const tickMs = 1000 / 100; // USER_HZ
  const span = (after.at - before.at) * cpus().length;
  return (
    [...THREAD_ROLES.map(([role]) => role), "other"]
      .map((role) => [
        role,
        ((after.total.get(role) ?? 0) - (before.total.get(role) ?? 0)) * tickMs,
      ])
      .filter(([, ms]) => ms > 0)
      .map(([role, ms]) => `${role} ${((100 * ms) / span).toFixed(0)}%`)
      .join(", ") + ` of ${cpus().length} processors`
  );
}

// Waits until the page's count reaches `target` or stops moving for 2 s;
// answers how long that took, in ms.
async function settled(session, countExpr, target) {
  const start = Date.now();
  let last = -1;
  let still = Date.now();
  for (;;) {
    const count = await session.execute(`return ${countExpr};`);
    if (count >= target || Date.now() - still > 2000) {
      return Date.now() - start;
    }
    if (count !== last) {
      last = count;
      still = Date.now();
    }
    await sleep(20);
  }
}

// Connects the program to the sender and starts stamping its notes.
async function openSession(driver, sender) {
  const session = await driver.newSession();
  await session.waitForPage();
  const ports = await session.executeAsync(`
    window.__bench = { notes: [], ccs: 0, lastCc: -1 };
    await window.vekkoShell.listen("midi-note", (p) =>
      window.__bench.notes.push([p.note, p.velocity, performance.timeOrigin + performance.now()]));
    await window.vekkoShell.listen("midi-cc", (p) => {
      if (p.cc === ${FLOOD_CC}) { window.__bench.ccs++; window.__bench.lastCc = p.value; }
    });
    return window.vekkoShell.invoke("refresh_midi_inputs");`);
  if (!ports.value?.includes(sender.name)) {
    throw new Error(`the program did not connect the sender: ${JSON.stringify(ports)}`);
  }
  return session;
}

// Sends `count` pad notes; answers the sender's "sent" lines and, per note,
// [id, ms] when the floor received it.
async function sendPadNotes(sender, receiver, count, gapUs) {
  const before = (await receiver.command("dump")).length; // the receiver answers all it got so far
  const sent = await sender.command(`padnotes ${count} ${gapUs} ${FIRST_PAD_NOTE} ${PADS}`);
  await sleep(300); // the last period's notes are still on their way
  const floorArrivals = (await receiver.command("dump"))
    .slice(before)
    .filter((l) => l.startsWith("recv 144 "))
    .map((line) => {
      const [, , note, velocity, ns] = line.split(" ");
      return [idOf(Number(note), Number(velocity)), Number(BigInt(ns) / 1000n) / 1000];
    });
  return { sent, floorArrivals };
}

// Sends `count` pad notes and answers, per note, the page's and the floor's
// latency and what the page added on top of the floor.
async function playNotes(session, sender, receiver, count, gapUs) {
  await session.execute("window.__bench.notes = [];");
  const { sent, floorArrivals } = await sendPadNotes(sender, receiver, count, gapUs);
  await settled(session, "window.__bench.notes.length", floorArrivals.length);
  const pageNotes = await session.execute("return window.__bench.notes;");
  const pageArrivals = pageNotes.map(([note, velocity, ms]) => [idOf(note, velocity), ms]);
  const floorById = new Map(floorArrivals);
  return {
    floor: latenciesMs(sent, floorArrivals),
    page: latenciesMs(sent, pageArrivals),
    added: pageArrivals
      .filter(([id]) => floorById.has(id))
      .map(([id, ms]) => ms - floorById.get(id)),
  };
}

// 4. Where the page places the hits it hears while the loop plays (its capture
// memory, what recording stores alike), against where its audio clock stood
// when the floor received each note: the spread of that difference around its
// median, per note. The page's clock advances a sound-server period at a time
// and, should its output fall silent, leaps by the sink's buffer at the next
// sound (the sink drops silence instead of queueing it), so it is sampled with
// the wall clock every few ms meanwhile and read at each arrival from the
// samples just before it. With the shell's arrival stamps, or, as the
// reference, with them taken off the notes so the page places each hit by its
// own clock when the note reaches it.
async function placement(session, sender, receiver, stamped) {
  await session.execute(`
    const app = window.vekkoApp;
    window.__bench.bars = app.sequencer.bars;
    app.setBarsFromText("4"); // longer than the notes, so the memory keeps them all
    ${
      stamped
        ? ""
        : `app.handleMidiNote = (p) =>
            Object.getPrototypeOf(app).handleMidiNote.call(app, { ...p, receivedAt: undefined });`
    }
    app.togglePlay();
    const ctx = app.audio.ensureAudio();
    const clock = (window.__bench.clock = []);
    window.__bench.sampler = setInterval(() =>
      clock.push([performance.timeOrigin + performance.now(), ctx.currentTime * 1000]), 1);`);
  await sleep(1000); // past the loop's start, which holds up the page's sound a moment
  const { floorArrivals } = await sendPadNotes(sender, receiver, NOTES, NOTE_GAP_US);
  const [hits, clock] = await session.execute(`
    const app = window.vekkoApp;
    clearInterval(window.__bench.sampler);
    const hits = app.sequencer.captureBuffer.take(app.audio.ensureAudio().currentTime, 60);
    app.togglePlay();
    delete app.handleMidiNote;
    app.setBarsFromText(String(window.__bench.bars));
    return [
      hits.map((h) => [Number(h.padId.replace("pad", "")), h.vel, h.time * 1000]),
      window.__bench.clock,
    ];`);
  const clockById = audioClockAt(clock, floorArrivals);
  const offsets = hits
    .map(([padNumber, velocity, ms]) => [idOf(FIRST_PAD_NOTE + padNumber - 1, velocity), ms])
    .filter(([id]) => clockById.has(id))
    .map(([id, ms]) => ms - clockById.get(id))
    .sort((a, b) => a - b);
  const median = quantile(offsets, 0.5);
  const spread = offsets.map((x) => Math.abs(x - median)).sort((a, b) => a - b);
  return {
    count: offsets.length,
    p99: quantile(spread, 0.99),
    max: spread.at(-1),
    leaps: leaps(clock),
  };
}

// Where the page's audio clock (ms) stood at each of `arrivals` ([id, wall ms]),
// by id, read from [wall, audio] samples in time order as the page reads its
// own clock: the freshest of the readings just before (here the last 30 ms).
function audioClockAt(samples, arrivals) {
  const clock = new AudioClock(30);
  const byId = new Map();
  let next = 0;
  for (const [id, wall] of [...arrivals].sort((x, y) => x[1] - y[1])) {
    for (; next < samples.length && samples[next][0] <= wall; next++) {
      clock.observe(samples[next][1] / 1000, samples[next][0]);
    }
    const at = clock.at(wall);
    if (at !== null) {
      byId.set(id, at * 1000);
    }
  }
  return byId;
}

// How often the audio clock moved against the wall clock by more than 30 ms at once.
function leaps(samples) {
  let count = 0;
  for (let i = 1; i < samples.length; i++) {
    const drift = samples[i][1] - samples[i][0] - (samples[i - 1][1] - samples[i - 1][0]);
    count += Math.abs(drift) > 30 ? 1 : 0;
  }
  return count;
}

// 3. A flood, with the page's frame gaps and timer lateness measured meanwhile.
async function flood(session, sender, receiver) {
  await session.execute(`
  const b = window.__bench;
  b.ccs = 0; b.maxFrameGap = 0; b.maxTimerLate = 0; b.running = true;
  let lastFrame = performance.now();
  const frame = (t) => {
    b.maxFrameGap = Math.max(b.maxFrameGap, t - lastFrame);
    lastFrame = t;
    if (b.running) { requestAnimationFrame(frame); }
  };
  requestAnimationFrame(frame);
  let due = performance.now() + 10;
  const tick = () => {
    b.maxTimerLate = Math.max(b.maxTimerLate, performance.now() - due);
    due = performance.now() + 10;
    if (b.running) { setTimeout(tick, 10); }
  };
  setTimeout(tick, 10);`);
  const floodCount = FLOOD_PER_SECOND * FLOOD_SECONDS;
  const t0 = Date.now();
  await sender.command(`flood ${floodCount} ${1e6 / FLOOD_PER_SECOND} ${FLOOD_CC}`, 120000);
  const floodSeconds = (Date.now() - t0) / 1000;
  await sleep(300);
  const floorCcs = (await receiver.command("dump")).filter((l) =>
    l.startsWith(`recv 176 ${FLOOD_CC} `),
  ).length;
  const catchUpMs = await settled(session, "window.__bench.ccs", floorCcs);
  const result = await session.execute(`
  window.__bench.running = false;
  const b = window.__bench;
  const knob = window.vekkoApp?.knobs?.find((k) => k.cc === ${FLOOD_CC});
  return { ccs: b.ccs, lastCc: b.lastCc, maxFrameGap: b.maxFrameGap, maxTimerLate: b.maxTimerLate,
    knob: knob ? Math.round(knob.norm * 127) : null };`);
  console.log(
    `flood: ${floodCount} CC in ${floodSeconds.toFixed(1)} s; floor receiver got ${floorCcs}, ` +
      `page got ${result.ccs} (${catchUpMs + 300} ms after the last was sent); last value ${result.lastCc}, ` +
      `bound knob at ${result.knob} (sent last: ${(floodCount - 1) % 128}); ` +
      `longest frame gap ${result.maxFrameGap.toFixed(1)} ms, longest 10 ms timer lateness ${result.maxTimerLate.toFixed(1)} ms`,
  );
  return { floodCount, floorCcs, ...result };
}

const jack = await startJack();
const sender = await startSender(jack.name, "vekko-bench-sender");
const receiver = await startReceiver(jack.name, sender.name);
try {
  // 1. The first note of a session, once start-up has built the sound (the
  // status bar says so); a note during start-up waits for that work.
  const firsts = [];
  const readyMs = [];
  for (let i = 0; i < FIRST_NOTE_STARTS; i++) {
    const driver = await startDriver(programEnv(jack.name));
    try {
      const session = await openSession(driver, sender);
      const t0 = Date.now();
      await session.executeAsync(`
        const deadline = performance.now() + 20000;
        while (window.vekkoApp.audio.ctx?.state !== "running" && performance.now() < deadline) {
          await new Promise((r) => setTimeout(r, 10));
        }`);
      readyMs.push(Date.now() - t0);
      await sleep(200);
      firsts.push(await playNotes(session, sender, receiver, 1, 0));
      await session.close();
    } finally {
      await driver.stop();
    }
  }
  const list = (key) => firsts.map((r) => (r[key][0] ?? NaN).toFixed(1)).join(", ");
  console.log(
    `first note of a session (${FIRST_NOTE_STARTS} starts; sound ready ${readyMs.join(", ")} ms ` +
      `after the page): floor ${list("floor")} ms, page ${list("page")} ms, ` +
      `page minus floor ${list("added")} ms (goal: ≤ 50 ms)`,
  );

  // 4. On a program whose page plays through the JACK server: its audio clock
  // then runs with the server's, as with a sound card (with no device at all
  // the page's clock stalls and leaps, hiding what is measured).
  let placed;
  let unstamped;
  {
    const driver = await startDriver({
      ...programEnv(jack.name),
      GST_PLUGIN_FEATURE_RANK: "", // its own JACK sink, as a musician on JACK hears it
    });
    try {
      const session = await openSession(driver, sender);
      await playNotes(session, sender, receiver, 16, 50000); // every pad once
      placed = await placement(session, sender, receiver, true);
      unstamped = await placement(session, sender, receiver, false);
      await session.close();
    } finally {
      await driver.stop();
    }
  }

  const driver = await startDriver(programEnv(jack.name));
  try {
    const session = await openSession(driver, sender);
    await playNotes(session, sender, receiver, 16, 50000); // every pad once

    // 2. Steady notes, then the same with parts of the page's work switched
    // off in turn, to show where the tail comes from.
    const steadyCpuBefore = programCpu();
    const steady = await playNotes(session, sender, receiver, NOTES, NOTE_GAP_US);
    const steadyCpu = cpuShares(steadyCpuBefore, programCpu());
    const parts = [];
    for (const [label, methods] of STAGES) {
      const targets = methods.map(
        ([owner, method]) => `window.vekkoApp${owner ? `.${owner}` : ""}.${method}`,
      );
      // An own property shadows the method; deleting it brings the method back.
      await session.execute(targets.map((t) => `${t} = () => {};`).join(" "));
      const cpuBefore = programCpu();
      const run = await playNotes(session, sender, receiver, NOTES, NOTE_GAP_US);
      const cpu = cpuShares(cpuBefore, programCpu());
      await session.execute(targets.map((t) => `delete ${t};`).join(" "));
      // A meter stopped by the stage starts again.
      await session.execute(
        "window.vekkoApp.levelMeter._stop(); window.vekkoApp.levelMeter.wake();",
      );
      parts.push([label, run.added, cpu]);
    }
    const floor = summary("floor (plain RtMidi receiver)", steady.floor, NOTES);
    const page = summary("page handler (through Vekko)", steady.page, NOTES);
    const added = [...steady.added].sort((a, b) => a - b);
    console.log(
      `page minus floor: median ${(page.median - floor.median).toFixed(2)} ms, ` +
        `p99 ${(page.p99 - floor.p99).toFixed(2)} ms; per note: median ` +
        `${quantile(added, 0.5).toFixed(2)} ms, p99 ${quantile(added, 0.99).toFixed(2)} ms, ` +
        `max ${added.at(-1).toFixed(2)} ms (${added.length} notes; goal: p99 within 2 ms)`,
    );
    console.log(`  processor time meanwhile: ${steadyCpu}`);
    for (const [label, values, cpu] of parts) {
      const sorted = [...values].sort((a, b) => a - b);
      console.log(
        `  ${label}: page minus floor per note median ${quantile(sorted, 0.5).toFixed(2)} ms, ` +
          `p99 ${quantile(sorted, 0.99).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms; ${cpu}`,
      );
    }
    for (const [label, p] of [
      ["by the shell's arrival stamps", placed],
      ["by the page's clock when the note reaches it", unstamped],
    ]) {
      console.log(
        `hits placed while the loop plays, ${label}: ${p.count}/${NOTES} notes, ` +
          `spread around the median p99 ${p.p99.toFixed(2)} ms, max ${p.max.toFixed(2)} ms ` +
          `(the audio clock leapt ${p.leaps} times meanwhile)`,
      );
    }
    const flooded = FLOOD_SECONDS > 0 ? await flood(session, sender, receiver) : null;
    const firstAdded = firsts
      .map((r) => r.added[0] ?? NaN)
      .filter(Number.isFinite)
      .sort((a, b) => a - b);
    const floorName = "plain RtMidi receiver, same notes";
    printResult("midi-latency", "webkit", [
      {
        name: `first note of a session, page minus floor (median of ${firstAdded.length} of ${FIRST_NOTE_STARTS} starts)`,
        unit: "ms",
        value: quantile(firstAdded, 0.5),
        goal: "≤ 50",
        met: quantile(firstAdded, 0.5) <= 50,
      },
      {
        name: "note → page handler, median",
        unit: "ms",
        value: page.median,
        ref: floor.median,
        refName: floorName,
      },
      {
        name: "note → page handler, p99",
        unit: "ms",
        value: page.p99,
        ref: floor.p99,
        refName: floorName,
      },
      {
        name: "page minus floor per note, p99",
        unit: "ms",
        value: quantile(added, 0.99),
        goal: "≤ 2",
        met: quantile(added, 0.99) <= 2,
      },
      {
        name: "hit placed while playing, spread around the median per note, p99",
        unit: "ms",
        value: placed.p99,
        ref: unstamped.p99,
        refName: "placed by the page's clock when the note reaches it",
      },
      ...(flooded
        ? [
            {
              name: `${flooded.floodCount.toLocaleString("en")} control changes in ${FLOOD_SECONDS} s, received by the page`,
              unit: "CC",
              value: flooded.ccs,
              ref: flooded.floorCcs,
              refName: floorName,
            },
            { name: "longest frame gap during the flood", unit: "ms", value: flooded.maxFrameGap },
          ]
        : []),
    ]);
    await session.close();
  } finally {
    await driver.stop();
  }
} finally {
  await receiver.quit();
  await sender.quit();
  await jack.stop();
}

// What a finger drummer feels: MIDI note-on to the first sound at the audio
// output, in Vekko and in Hydrogen (Debian's drum machine, the reference) at
// once. One probe client sends every note to both programs and listens to
// both outputs, timing each note on the JACK server's frame clock: from the
// frame the note-on is stamped at to the first frame whose level reaches
// LEVEL, so both figures come from the same notes on the same machine.
//
//   cmake --build build/<dir> && VEKKO_BINARY=$PWD/build/<dir>/vekko xvfb-run -a node bench/audio-latency.js
//
// It runs bench/setup first (jackd2, hydrogen, GStreamer's JACK sink), then
// starts a private JACK server on the dummy backend (48 kHz, 256 frames: a
// 5.33 ms period), Hydrogen with its JACK-MIDI driver and Vekko under
// WebKitWebDriver. Vekko's environment is this process's, so e.g.
// VEKKO_LIVE_VOICES=0 in front of the command times the page's own sound path
// instead of the program's live voices, and GST_PLUGIN_FEATURE_RANK=
// jackaudiosink:MAX tries a program that does not pick its JACK output itself. VEKKO_BENCH_NOTES sets
// the number of notes (300); VEKKO_BENCH_JACK_SERVER names a running server
// to use instead, and VEKKO_BENCH_OUTPUT the JACK client whose
// outputs carry Vekko's sound when it reaches JACK through another server
// (e.g. "PulseAudio JACK Sink"); by default, the outputs that appear with Vekko.
import { spawn, spawnSync } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startDriver } from "../tests/e2e/webdriver.js";
import { startTool } from "../tests/e2e/midi-tools.js";
import { printResult } from "./result.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const RATE = 48000;
const PERIOD = 256;
const NOTES = Number(process.env.VEKKO_BENCH_NOTES ?? 300);
const NOTE = 36; // pad 1 in Vekko, the kick in Hydrogen's default kit
const VELOCITY = 127;
const LEVEL = 0.02; // -34 dBFS; both kicks peak above 0.3
const QUIET_MS = 100; // each note starts after both outputs stayed under LEVEL this long
const TIMEOUT_MS = 1000; // a note heard later than this is not sounded
const PROBE = "vekko-latency-probe";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

function exited(proc) {
  return proc.exitCode !== null || proc.signalCode !== null;
}

// Runs `proc`'s whole process group down: Hydrogen starts a child of its own.
async function stopGroup(proc) {
  if (exited(proc)) {
    return;
  }
  const gone = new Promise((r) => proc.once("exit", r));
  process.kill(-proc.pid, "SIGTERM");
  await Promise.race([gone, sleep(5000)]);
  if (!exited(proc)) {
    process.kill(-proc.pid, "SIGKILL");
  }
}

function jackAnswers(name) {
  const lsp = spawnSync("jack_lsp", [], { env: { ...process.env, JACK_DEFAULT_SERVER: name } });
  return lsp.status === 0;
}

// Realtime when the system allows it, as a musician runs JACK; not --sync,
// unlike the end-to-end tests' server: Hydrogen's audio client holds up the
// graph while its kit loads, and a synchronous server then refuses its MIDI
// client. Names come from a small pool, as jackd keeps a slot per name (see
// tests/e2e/midi-tools.js).
async function launchJack(name, realtime) {
  const proc = spawn(
    "env",
    ["--ignore-signal=PIPE", "JACK_NO_AUDIO_RESERVATION=1", "jackd"]
      .concat(realtime ? [] : ["--no-realtime"])
      .concat(["-n", name, "-d", "dummy", "-r", String(RATE), "-p", String(PERIOD)]),
    { stdio: "ignore", detached: true },
  );
  for (let i = 0; i < 250 && !exited(proc); i++) {
    if (jackAnswers(name)) {
      return { name, started: true, realtime, stop: () => stopGroup(proc) };
    }
    await sleep(20);
  }
  await stopGroup(proc);
  return null;
}

async function startJack() {
  const given = process.env.VEKKO_BENCH_JACK_SERVER;
  if (given) {
    if (!jackAnswers(given)) {
      throw new Error(`no JACK server ${given} answers`);
    }
    return { name: given, started: false, stop: async () => {} };
  }
  for (const name of ["vekko-latency-0", "vekko-latency-1"]) {
    if (jackAnswers(name)) {
      continue; // another run's server
    }
    const server = (await launchJack(name, true)) ?? (await launchJack(name, false));
    if (server) {
      return server;
    }
  }
  throw new Error("jackd did not start");
}

// Hydrogen with a fresh home: JACK audio, JACK-MIDI input, and notes kept
// when no MIDI action is bound to them (its default drops them all).
async function startHydrogen(jackName) {
  const home = await mkdtemp(path.join(os.tmpdir(), "vekko-hydrogen-"));
  await mkdir(path.join(home, ".hydrogen"));
  await writeFile(
    path.join(home, ".hydrogen", "hydrogen.conf"),
    `<?xml version="1.0" encoding="UTF-8"?>
<hydrogen_preferences>
 <audio_engine>
  <audio_driver>JACK</audio_driver>
  <midi_driver>
   <driverName>JACK-MIDI</driverName>
   <discard_note_after_action>false</discard_note_after_action>
  </midi_driver>
 </audio_engine>
</hydrogen_preferences>
`,
  );
  const proc = spawn("hydrogen", ["-n", "-d", "jack"], {
    env: { ...process.env, HOME: home, JACK_DEFAULT_SERVER: jackName },
    stdio: "ignore",
    detached: true,
  });
  return {
    stop: async () => {
      await stopGroup(proc);
      await rm(home, { recursive: true, force: true });
    },
  };
}

async function ports(probe) {
  return (await probe.command("ports")).map((line) => {
    const [, type, direction, ...name] = line.split(" ");
    return { name: name.join(" "), type, direction };
  });
}

async function waitForPorts(probe, wanted, what, poke = async () => {}) {
  for (let i = 0; i < 60; i++) {
    const found = wanted(await ports(probe));
    if (found.length > 0) {
      return found;
    }
    await poke();
    await sleep(500);
  }
  throw new Error(`${what} did not appear on the JACK server`);
}

async function connect(probe, from, to) {
  const errors = (await probe.command(`connect ${from}\t${to}`)).filter((l) =>
    l.startsWith("error"),
  );
  if (errors.length > 0) {
    throw new Error(errors.join("; "));
  }
}

// Every output of a program to ear `ear`, alternately left and right (Vekko
// has two clients: its live voices and the web view's sound); a mono output to both.
async function connectEar(probe, outputs, ear) {
  const names = outputs.map((p) => p.name).sort();
  for (const [i, name] of names.entries()) {
    await connect(probe, name, `${PROBE}-listen:in_${ear}_${(i % 2) + 1}`);
  }
  if (names.length === 1) {
    await connect(probe, names[0], `${PROBE}-listen:in_${ear}_2`);
  }
}

async function runNotes(probe, count) {
  const lines = await probe.command(
    `run ${count} ${NOTE} ${VELOCITY} ${LEVEL} ${QUIET_MS} ${TIMEOUT_MS}`,
    count * 3000 + 10000,
  );
  const noisy = lines.filter((l) => l.startsWith("noisy ")).length;
  if (noisy > 0) {
    console.log(`${noisy} notes were followed by an output that did not fall quiet`);
  }
  const rate = Number(lines.find((l) => l.startsWith("rate "))?.split(" ")[1] ?? RATE);
  return lines
    .filter((l) => l.startsWith("note "))
    .map((line) => {
      const [, , sent, ...ears] = line.split(" ").map(Number);
      const ear = (e) => ({
        ms: ears[3 * e] < 0 ? null : ((ears[3 * e] - sent) * 1000) / rate,
        peak: ears[3 * e + 1],
        gaps: ears[3 * e + 2],
      });
      return { vekko: ear(0), hydrogen: ear(1) };
    });
}

function summary(label, ears) {
  const sorted = ears
    .map((e) => e.ms)
    .filter((ms) => ms !== null)
    .sort((a, b) => a - b);
  const peaks = ears.map((e) => e.peak).sort((a, b) => a - b);
  const gapped = ears.filter((e) => e.gaps > 0).length;
  const fmt = (x) => (x === undefined ? "-" : x.toFixed(2));
  const figures = {
    median: quantile(sorted, 0.5),
    p90: quantile(sorted, 0.9),
    max: sorted.at(-1),
    sounded: sorted.length,
    gapped,
  };
  console.log(
    `${label.padEnd(9)} median ${fmt(figures.median)} ms, p90 ${fmt(figures.p90)} ms, ` +
      `max ${fmt(figures.max)} ms, min ${fmt(sorted[0])} ms; sounded ${sorted.length}/${ears.length}, ` +
      `with dropouts ${gapped}; median peak ${quantile(peaks, 0.5).toFixed(2)}`,
  );
  return figures;
}

// One pass's figures, printed; answers its RESULT figures, named with `pass`.
function report(notes, jack, vekkoSink, pass) {
  console.log(`${pass}:`);
  const server = jack.started
    ? `dummy backend, ${jack.realtime ? "realtime" : "not realtime"}, ${RATE} Hz, ${PERIOD} frames = ` +
      `${((PERIOD * 1000) / RATE).toFixed(2)} ms`
    : `server ${jack.name}`;
  console.log(
    `${notes.length} notes, note-on to level ${LEVEL} on JACK's frame clock (${server}); ` +
      `Vekko's output: ${vekkoSink}`,
  );
  const vekko = summary(
    "Vekko",
    notes.map((n) => n.vekko),
  );
  const hydrogen = summary(
    "Hydrogen",
    notes.map((n) => n.hydrogen),
  );
  const both = notes
    .filter((n) => n.vekko.ms !== null && n.hydrogen.ms !== null)
    .map((n) => n.vekko.ms - n.hydrogen.ms)
    .sort((a, b) => a - b);
  console.log(
    `per note, Vekko minus Hydrogen: median ${quantile(both, 0.5).toFixed(2)} ms, ` +
      `p90 ${quantile(both, 0.9).toFixed(2)} ms (${both.length} notes both sounded)`,
  );
  const ok = (x) => (x ? "met" : "NOT met");
  console.log(
    `goal: median within Hydrogen + 5 ms ${ok(vekko.median <= hydrogen.median + 5)}, ` +
      `p90 within Hydrogen + 8 ms ${ok(vekko.p90 <= hydrogen.p90 + 8)}, ` +
      `every note sounded ${ok(vekko.sounded === notes.length)}`,
  );
  const refName = "Hydrogen, same notes";
  return [
    {
      name: `note-on → sound, median, ${pass}`,
      unit: "ms",
      value: vekko.median,
      ref: hydrogen.median,
      refName,
      goal: "≤ ref + 5",
      met: vekko.median <= hydrogen.median + 5,
    },
    {
      name: `note-on → sound, p90, ${pass}`,
      unit: "ms",
      value: vekko.p90,
      ref: hydrogen.p90,
      refName,
      goal: "≤ ref + 8",
      met: vekko.p90 <= hydrogen.p90 + 8,
    },
    {
      name: `notes sounded, of ${notes.length}, ${pass}`,
      unit: "notes",
      value: vekko.sounded,
      ref: hydrogen.sounded,
      refName,
      goal: `${notes.length}`,
      met: vekko.sounded === notes.length,
    },
    {
      name: `notes with a dropout, of ${notes.length}, ${pass}`,
      unit: "notes",
      value: vekko.gapped,
      ref: hydrogen.gapped,
      refName,
    },
  ];
}

// The page's audio context as the web view built it.
async function pageAudio(session) {
  return session.execute(`
    const ctx = window.vekkoApp?.audio?.ctx;
    return ctx ? { rate: ctx.sampleRate, base: ctx.baseLatency, output: ctx.outputLatency,
      state: ctx.state } : null;`);
}

const setup = spawnSync(path.join(ROOT, "bench/setup"), { stdio: "inherit" });
if (setup.status !== 0) {
  throw new Error("bench/setup failed");
}
console.log(
  `load average at start: ${os
    .loadavg()
    .map((x) => x.toFixed(2))
    .join(", ")}`,
);
const jack = await startJack();
const stops = [jack.stop];
const stopAll = async () => {
  for (const stop of stops.splice(0)) {
    await stop();
  }
};
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => stopAll().then(() => process.exit(130)));
}
try {
  const probe = startTool("jack_latency_probe", [PROBE, "2"], jack.name);
  stops.unshift(() => probe.quit());
  await probe.until("ready", 10000);

  const hydrogen = await startHydrogen(jack.name);
  stops.unshift(hydrogen.stop);
  const hydrogenIn = await waitForPorts(
    probe,
    (all) => all.filter((p) => p.name === "Hydrogen-midi:RX"),
    "Hydrogen's MIDI input",
  );
  const hydrogenOut = await waitForPorts(
    probe,
    (all) => all.filter((p) => p.name.startsWith("Hydrogen:out_")),
    "Hydrogen's output",
  );
  await connect(probe, `${PROBE}-send:midi_out`, hydrogenIn[0].name);
  await connectEar(probe, hydrogenOut, 2);
  const before = new Set((await ports(probe)).map((p) => p.name));

  const driver = await startDriver({ VEKKO_MIDI_API: "jack", JACK_DEFAULT_SERVER: jack.name });
  stops.unshift(() => driver.stop());
  const session = await driver.newSession();
  stops.unshift(() => session.close().catch(() => {}));
  await session.waitForPage();
  const inputs = await session.executeAsync(
    `return window.vekkoShell.invoke("refresh_midi_inputs");`,
  );
  if (!inputs.value?.includes(`${PROBE}-send:midi_out`)) {
    throw new Error(`Vekko did not connect the probe: ${JSON.stringify(inputs)}`);
  }
  // The web view opens its JACK client once the page's audio starts; a note starts it.
  const output = process.env.VEKKO_BENCH_OUTPUT;
  const isVekkoOut = (p) =>
    output
      ? p.name.startsWith(`${output}:`) && p.type === "audio" && p.direction === "out"
      : p.type === "audio" && p.direction === "out" && !before.has(p.name);
  await waitForPorts(
    probe,
    (all) => all.filter(isVekkoOut),
    "Vekko's audio output (is GStreamer's JACK sink installed and chosen?)",
    () => runNotes(probe, 1),
  );
  await runNotes(probe, 5); // warm-up, not counted; every output is up by its end
  const vekkoOut = (await ports(probe)).filter(isVekkoOut);
  await connectEar(probe, vekkoOut, 1);
  const sink = `${vekkoOut.map((p) => p.name).join(", ")}; page audio ${JSON.stringify(await pageAudio(session))}`;
  await runNotes(probe, 3); // heard this time, still not counted

  const figures = report(await runNotes(probe, NOTES), jack, sink, "after silence");
  // The same notes while the page's output already carries sound, as it does
  // while a voice rings or the loop plays: a constant far below LEVEL. A silent
  // output lets the sink's queue run dry, so the two passes differed by the
  // sink's whole buffer until the page kept its output from falling silent.
  await session.execute(`
    const ctx = window.vekkoApp.audio.ensureAudio();
    const hum = ctx.createConstantSource();
    hum.offset.value = 1e-4;
    hum.connect(ctx.destination);
    hum.start();`);
  await runNotes(probe, 3); // the output settles
  figures.push(
    ...report(await runNotes(probe, NOTES), jack, sink, "while the page already sounds"),
  );
  printResult("audio-latency", "webkit", figures);
  console.log(
    `load average at end: ${os
      .loadavg()
      .map((x) => x.toFixed(2))
      .join(", ")}`,
  );
} finally {
  await stopAll();
}

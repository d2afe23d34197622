// Building the MIDI export of a 4-bar loop with 10,000 hits (goal: 50 ms), in
// node and in headless Chromium (and in the program's web view too with
// VEKKO_BINARY). The reference, timed in the same run over the same hits, is
// JSON.stringify of them: the autosave pays that on every recorded hit.
// Run: node bench/midi-file.js
import os from "node:os";
import { runInEngines } from "./engines.js";
import { printResult } from "./result.js";

const PLAN = { events: 10000, rounds: 31, goalMs: 50 };

// Runs as it is in node and, as source text, in a page; `moduleUrl` is where
// MidiFile lives from there. Answers medians and spreads in milliseconds.
async function measure({ moduleUrl, events, rounds }) {
  const { MidiFile } = await import(moduleUrl);
  const { cloneDefaultPads } = await import(moduleUrl.replace("midi-file.js", "constants.js"));
  const pads = cloneDefaultPads();
  // Unsnapped, repeatable positions over the loop and a little past its end.
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const recordedEvents = Array.from({ length: events }, () => {
    const { id: padId, synth, label, color } = pads[Math.floor(random() * pads.length)];
    return { beatPos: random() * 16.5, padId, synth, label, color, vel: 1 + random() * 126 };
  });
  const loop = { bpm: 123.4, bars: 4, pads, recordedEvents, projectName: "無題プロジェクト" };
  const build = () => MidiFile.fromLoop(loop).length;
  const reference = () => JSON.stringify(recordedEvents).length;
  // Node also tells the processor time spent, which the machine's load
  // barely changes; a page cannot.
  const cpuMs = () => {
    const usage = globalThis.process?.cpuUsage?.();
    return usage ? (usage.user + usage.system) / 1000 : Number.NaN;
  };
  const time = (fn) => {
    const cpu = cpuMs();
    const start = performance.now();
    const size = fn();
    return { ms: performance.now() - start, cpu: cpuMs() - cpu, size };
  };
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const spread = (list) => [Math.min(...list), Math.max(...list)];
  for (let i = 0; i < 3; i++) {
    build();
    reference();
  }
  const builds = [];
  const references = [];
  const cpu = { build: [], reference: [] };
  let sizes = null;
  // Alternated, so a burst of load on the shared machine hits both alike.
  for (let r = 0; r < rounds; r++) {
    const b = time(build);
    const j = time(reference);
    builds.push(b.ms);
    references.push(j.ms);
    cpu.build.push(b.cpu);
    cpu.reference.push(j.cpu);
    sizes = { bytes: b.size, chars: j.size };
  }
  return {
    build: median(builds),
    buildSpread: spread(builds),
    reference: median(references),
    referenceSpread: spread(references),
    buildCpu: median(cpu.build),
    referenceCpu: median(cpu.reference),
    ...sizes,
  };
}

function print(title, r, engine = "node") {
  const load = os.loadavg()[0].toFixed(1);
  const ms = (value) => `${value.toFixed(2)} ms`;
  const range = ([low, high]) => `${low.toFixed(2)}-${high.toFixed(2)}`;
  console.log(`${title}; ${os.cpus().length} cores, load average ${load}`);
  console.log(
    `  ${PLAN.events} hits, median of ${PLAN.rounds} runs (min-max):` +
      `\n    MidiFile.fromLoop   ${ms(r.build).padStart(10)}  (${range(r.buildSpread)})` +
      `  ${r.bytes} bytes  goal ${PLAN.goalMs} ms: ${r.build <= PLAN.goalMs ? "met" : "MISSED"}` +
      `\n    JSON.stringify ref  ${ms(r.reference).padStart(10)}  (${range(r.referenceSpread)})` +
      `  ${r.chars} chars` +
      `\n    ratio build / reference: ${(r.build / r.reference).toFixed(2)}`,
  );
  // NaN, or null once through WebDriver's JSON, where there is none.
  if (Number.isFinite(r.buildCpu)) {
    console.log(
      `    processor time, medians: build ${ms(r.buildCpu)}, reference ${ms(r.referenceCpu)},` +
        ` ratio ${(r.buildCpu / r.referenceCpu).toFixed(2)}`,
    );
  }
  printResult("midi-file", engine, [
    {
      name: `MidiFile.fromLoop, ${PLAN.events.toLocaleString("en")} hits`,
      unit: "ms",
      value: r.build,
      ref: r.reference,
      refName: "JSON.stringify of the hits",
      goal: `≤ ${PLAN.goalMs}`,
      met: r.build <= PLAN.goalMs,
    },
  ]);
}

const plan = { events: PLAN.events, rounds: PLAN.rounds };
const nodeUrl = new URL("../page/js/midi-file.js", import.meta.url).href;
print(`node ${process.version}`, await measure({ ...plan, moduleUrl: nodeUrl }));
// In a page the module is found from the page's own address.
await runInEngines((run) => run(measure, { ...plan, moduleUrl: "./js/midi-file.js" }), print);

// Cost of one scheduler tick with 10, 1,000 and 10,000 recorded events.
// Each loop beat scans the whole event list, so the cost grows with the list.
// The audio clock and the page's timers are simulated: ticks run back to back
// while the clock advances 25 ms per tick, and screen timers fire (outside the
// timed region) when their time comes. Timer creation costs a stub's price
// here, not a browser's.
// Run: node bench/sequencer-tick.js
import { performance } from "node:perf_hooks";
import { LoopSequencer } from "../page/js/sequencer.js";
import { cloneDefaultPads } from "../page/js/constants.js";
import { printResult } from "./result.js";

const TICK_S = 0.025;
const SIMULATED_S = 600;
const SIZES = [10, 1000, 10000];

let clockS = 0;
let nextTimerId = 1;
const pendingTimers = new Map();

globalThis.setTimeout = (fn, ms = 0) => {
  const id = nextTimerId++;
  pendingTimers.set(id, { due: clockS + ms / 1000, fn });
  return id;
};
globalThis.clearTimeout = (id) => pendingTimers.delete(id);
// The bench drives the ticks itself.
globalThis.setInterval = () => 0;
globalThis.clearInterval = () => {};
globalThis.requestAnimationFrame = () => 0;
globalThis.cancelAnimationFrame = () => {};

function runDueTimers() {
  for (const [id, timer] of pendingTimers) {
    if (timer.due <= clockS) {
      pendingTimers.delete(id);
      timer.fn();
    }
  }
}

// Pseudo-random but repeatable positions.
function makeEvents(count, pads, fromBeat, toBeat) {
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  return Array.from({ length: count }, () => {
    const pad = pads[Math.floor(random() * pads.length)];
    return {
      beatPos: fromBeat + random() * (toBeat - fromBeat),
      padId: pad.id,
      synth: pad.synth,
      label: pad.label,
      color: pad.color,
      vel: 100,
    };
  });
}

// silent: every event lies beyond the loop end (left over from a 4-bar loop),
// so a beat pays for the scan alone.
function measure(eventCount, silent = false) {
  clockS = 0;
  pendingTimers.clear();
  const ctx = {
    state: "running",
    get currentTime() {
      return clockS;
    },
  };
  let sounds = 0;
  const engine = {
    ensureAudio: () => ctx,
    scheduleMetronomeClick: () => sounds++,
    triggerSynth: () => sounds++,
  };
  const pads = cloneDefaultPads();
  const seq = new LoopSequencer({
    audio: engine,
    getPads: () => pads,
    onBeat: () => {},
    onTriggerPadVisual: () => {},
  });
  const totalBeats = seq.bars * 4;
  seq.recordedEvents = silent
    ? makeEvents(eventCount, pads, totalBeats, totalBeats * 2)
    : makeEvents(eventCount, pads, 0, totalBeats);
  seq.start(false);

  let total = 0;
  let ticks = 0;
  let beatTotal = 0;
  let beatTicks = 0;
  const tickCount = Math.round(SIMULATED_S / TICK_S);
  for (let i = 0; i < tickCount; i++) {
    clockS += TICK_S;
    const beatBefore = seq.nextBeatTime;
    const t0 = performance.now();
    seq._schedulerTick();
    const elapsed = performance.now() - t0;
    total += elapsed;
    ticks++;
    if (seq.nextBeatTime !== beatBefore) {
      beatTotal += elapsed;
      beatTicks++;
    }
    runDueTimers();
  }
  seq.stop();
  return {
    perTickUs: (total / ticks) * 1000,
    perBeatTickUs: (beatTotal / beatTicks) * 1000,
    beatTicks,
    ticks,
    sounds,
  };
}

// Warm the JIT on every path before measuring.
for (const size of SIZES) {
  measure(size);
  measure(size, true);
}

console.log(`Scheduler tick at 100 BPM, 2-bar loop, ${SIMULATED_S} s of simulated playback`);
console.log("events  hits/beat   µs/tick (all ticks)   µs/tick (ticks that schedule a beat)");
const bestRuns = { true: {}, false: {} };
for (const silent of [false, true]) {
  for (const size of SIZES) {
    // Best of three runs: the machine is shared, noise only adds time.
    const runs = [0, 1, 2].map(() => measure(size, silent));
    const r = runs.reduce((best, run) => (run.perTickUs < best.perTickUs ? run : best));
    bestRuns[silent][size] = r;
    const hitsPerBeat = silent ? 0 : size / 8;
    console.log(
      [
        String(size).padStart(6),
        String(hitsPerBeat).padStart(9),
        r.perTickUs.toFixed(2).padStart(21),
        r.perBeatTickUs.toFixed(2).padStart(38),
      ].join(" "),
    );
  }
}
console.log("(hits/beat 0: events beyond the loop end, the list scan alone)");
printResult(
  "sequencer-tick",
  "node",
  SIZES.filter((size) => size > 10).map((size) => ({
    name: `scheduler tick that schedules a beat, ${size.toLocaleString("en")} events`,
    unit: "µs",
    value: bestRuns.false[size].perBeatTickUs,
    ref: bestRuns.true[size].perBeatTickUs,
    refName: "same list beyond the loop end (the scan alone)",
  })),
);

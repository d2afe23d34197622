// MIDI through the real program: latency from the sender's sendMessage to the
// page's "midi-note" handler, 1,000 notes 2 ms apart, beside a plain RtMidi
// receiver listening to the same notes in the same run (the floor); then a
// flood of 1,000 control changes per second for 30 s to knob 1's control.
// Both sides stamp with the system clock; the page's clock has 1 ms steps.
// The page's stamp comes from a listener subscribed after the controller's, so
// it includes the controller's own handling (pads played, knob redrawn, autosave).
//
//   cmake --build build/<dir> && VEKKO_BINARY=$PWD/build/<dir>/vekko xvfb-run -a node bench/midi-latency.js
//
// It starts a private JACK server on the dummy backend (1024 frames at 44.1 kHz,
// a 23.2 ms period) unless VEKKO_TEST_JACK_SERVER names a running one.
import { startDriver } from "../tests/e2e/webdriver.js";
import { programEnv, startJack, startReceiver, startSender } from "../tests/e2e/midi-tools.js";

const NOTES = 1000;
const NOTE_GAP_US = 2000;
const FLOOD_PER_SECOND = 1000;
const FLOOD_SECONDS = 30;
const FLOOD_CC = 3; // knob 1's default control

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const idOf = (note, velocity) => (velocity - 1) * 128 + note; // as the sender numbers them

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

const jack = await startJack();
const sender = await startSender(jack.name, "vekko-bench-sender");
const receiver = await startReceiver(jack.name, sender.name);
const driver = await startDriver(programEnv(jack.name));
try {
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
  // Warm up: the first pad hit creates the page's audio context, which takes a while.
  await sender.command("note 10 36 100");
  await sleep(2000);

  // Latency.
  await session.execute("window.__bench.notes = [];");
  const sent = await sender.command(`notes ${NOTES} ${NOTE_GAP_US}`);
  await sleep(300); // the last period's notes are still on their way
  const floorLines = (await receiver.command("dump")).filter((l) => l.startsWith("recv 144 "));
  await settled(session, "window.__bench.notes.length", floorLines.length);
  const pageNotes = await session.execute("return window.__bench.notes;");
  const floorArrivals = floorLines.map((line) => {
    const [, , note, velocity, ns] = line.split(" ");
    return [idOf(Number(note), Number(velocity)), Number(BigInt(ns) / 1000n) / 1000];
  });
  const pageArrivals = pageNotes.map(([note, velocity, ms]) => [idOf(note, velocity), ms]);
  const floor = summary("floor (plain RtMidi receiver)", latenciesMs(sent, floorArrivals), NOTES);
  const page = summary("page handler (through Vekko)", latenciesMs(sent, pageArrivals), NOTES);
  console.log(
    `page minus floor: median ${(page.median - floor.median).toFixed(2)} ms, ` +
      `p99 ${(page.p99 - floor.p99).toFixed(2)} ms (goal: p99 within 2 ms)`,
  );
  // The same note's two arrivals: what the program adds on top of the MIDI system.
  const floorById = new Map(floorArrivals);
  const added = pageArrivals
    .filter(([id]) => floorById.has(id))
    .map(([id, ms]) => ms - floorById.get(id))
    .sort((a, b) => a - b);
  console.log(
    `per note, page minus floor: median ${quantile(added, 0.5).toFixed(2)} ms, ` +
      `p99 ${quantile(added, 0.99).toFixed(2)} ms, max ${added.at(-1).toFixed(2)} ms (${added.length} notes)`,
  );

  // Flood, with the page's frame gaps and timer lateness measured meanwhile.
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
  const flood = await session.execute(`
    window.__bench.running = false;
    const b = window.__bench;
    const knob = window.vekkoApp?.knobs?.find((k) => k.cc === ${FLOOD_CC});
    return { ccs: b.ccs, lastCc: b.lastCc, maxFrameGap: b.maxFrameGap, maxTimerLate: b.maxTimerLate,
      knob: knob ? Math.round(knob.norm * 127) : null };`);
  console.log(
    `flood: ${floodCount} CC in ${floodSeconds.toFixed(1)} s; floor receiver got ${floorCcs}, ` +
      `page got ${flood.ccs} (${catchUpMs + 300} ms after the last was sent); last value ${flood.lastCc}, ` +
      `bound knob at ${flood.knob} (sent last: ${(floodCount - 1) % 128}); ` +
      `longest frame gap ${flood.maxFrameGap.toFixed(1)} ms, longest 10 ms timer lateness ${flood.maxTimerLate.toFixed(1)} ms`,
  );
  await session.close();
} finally {
  await driver.stop();
  await receiver.quit();
  await sender.quit();
  await jack.stop();
}

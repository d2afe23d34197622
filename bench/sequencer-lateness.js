// Lateness of the real scheduler in Chromium while the page's thread is blocked
// 40 ms out of every 100 ms. The sound engine is the page's own; its two
// scheduling calls are wrapped to note how far ahead of the audio clock each
// click and hit is placed. The blocks are synchronous requests to a local
// server that holds its answer, so the page's thread waits without spinning;
// the hold is trimmed after every block so that blocks average 40 ms, and the
// run reports the blocks as they really were.
// Run: node bench/sequencer-lateness.js  (about 35 s)
import http from "node:http";
import os from "node:os";
import { startServer, launchBrowser, openPage } from "../tests/browser/harness.js";
import { printResult } from "./result.js";

const RUN_S = 30;
const BLOCK_MS = 40;
const CYCLE_MS = 100;
// A beat of 438 ms is no multiple of the blocking cycle, so over the run the
// beats meet every phase of it.
const BPM = 137;
const LATE_S = 0.005;
const LONG_GAP_MS = 95;

function startBlockServer() {
  const server = http.createServer((req, res) => {
    const holdMs = Number(new URL(req.url, "http://x").searchParams.get("hold")) || 0;
    setTimeout(() => {
      res.writeHead(200, { "access-control-allow-origin": "*", "cache-control": "no-store" });
      res.end("ok");
    }, holdMs);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/block`,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

function runInPage({ blockUrl, runS, blockMs, cycleMs, bpm, longGapMs }) {
  return (async () => {
    const { LoopSequencer } = await import("./js/sequencer.js");
    const { AudioEngine } = await import("./js/audio-engine.js");
    const { cloneDefaultPads } = await import("./js/constants.js");

    const engine = new AudioEngine();
    const ctx = engine.ensureAudio();
    await ctx.resume();
    while (ctx.currentTime < 0.2) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }

    const clickLeads = [];
    const hitLeads = [];
    const click = engine.scheduleMetronomeClick.bind(engine);
    const trigger = engine.triggerSynth.bind(engine);
    engine.scheduleMetronomeClick = (time, isDownbeat) => {
      clickLeads.push(time - ctx.currentTime);
      click(time, isDownbeat);
    };
    engine.triggerSynth = (voice, vel, time) => {
      hitLeads.push(time - ctx.currentTime);
      trigger(voice, vel, time);
    };

    // Two bars of a plain beat: kick, snare, closed hat on eighths.
    const pads = cloneDefaultPads();
    const padById = (id) => pads.find((p) => p.id === id);
    const kick = padById("pad1");
    const snare = padById("pad2");
    const hat = padById("pad3");
    const events = [];
    for (let step = 0; step < 16; step++) {
      const beatPos = step / 2;
      const add = (pad) =>
        events.push({
          beatPos,
          padId: pad.id,
          synth: pad.synth,
          label: pad.label,
          color: pad.color,
          vel: 100,
        });
      add(hat);
      if (step % 4 === 0) {
        add(kick);
      } else if (step % 4 === 2) {
        add(snare);
      }
    }

    const seq = new LoopSequencer({ audio: engine, getPads: () => pads });
    seq.bpm = bpm;
    seq.recordedEvents = events;

    // Gaps between scheduler ticks show that the blocks really hold the thread.
    // Only a gap longer than the lookahead less 5 ms can place a beat late.
    let lastTick = 0;
    let maxTickGap = 0;
    let longGaps = 0;
    const tick = seq._schedulerTick.bind(seq);
    seq._schedulerTick = () => {
      const t = performance.now();
      if (lastTick > 0) {
        maxTickGap = Math.max(maxTickGap, t - lastTick);
        longGaps += t - lastTick > longGapMs ? 1 : 0;
      }
      lastTick = t;
      tick();
    };

    let requests = 0;
    const waitFor = (holdMs) => {
      const xhr = new XMLHttpRequest();
      xhr.open("GET", `${blockUrl}?hold=${holdMs}&n=${requests++}`, false);
      xhr.send();
    };
    const costs = [];
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      waitFor(0);
      costs.push(performance.now() - t0);
    }
    const requestCostMs = costs.sort((a, b) => a - b)[4];
    let holdMs = Math.max(0, Math.round(blockMs - requestCostMs));

    let running = true;
    let blockedMs = 0;
    let blocks = 0;
    const startedAt = performance.now();
    const block = () => {
      if (!running) {
        return;
      }
      const t0 = performance.now();
      waitFor(holdMs);
      const tookMs = performance.now() - t0;
      blockedMs += tookMs;
      holdMs = Math.min(blockMs, Math.max(0, Math.round(holdMs + (blockMs - tookMs) / 2)));
      blocks++;
      setTimeout(block, cycleMs - (performance.now() - t0));
    };

    seq.start(false);
    block();
    await new Promise((resolve) => setTimeout(resolve, runS * 1000));
    running = false;
    seq.stop();
    const elapsedMs = performance.now() - startedAt;
    return {
      requestCostMs,
      clickLeads,
      hitLeads,
      blockedMs,
      blocks,
      elapsedMs,
      maxTickGap,
      longGaps,
    };
  })();
}

function summary(leads) {
  const sorted = [...leads].sort((a, b) => a - b);
  const ms = (s) => (s * 1000).toFixed(1);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return {
    count: sorted.length,
    late: sorted.filter((lead) => lead < LATE_S).length,
    text: `min ${ms(sorted[0])} ms, 1st percentile ${ms(pick(0.01))} ms, median ${ms(pick(0.5))} ms`,
  };
}

const server = await startServer();
const blocker = await startBlockServer();
const browser = await launchBrowser();
try {
  const { page, errors } = await openPage(browser, server.url, {
    pagePath: "/__blank.html",
    bridge: false,
  });
  const r = await page.evaluate(runInPage, {
    blockUrl: blocker.url,
    runS: RUN_S,
    blockMs: BLOCK_MS,
    cycleMs: CYCLE_MS,
    bpm: BPM,
    longGapMs: LONG_GAP_MS,
  });
  const load = os.loadavg();
  if (errors.length > 0) {
    console.log("page errors:", errors.map(String));
  }
  const beats = summary(r.clickLeads);
  const hits = summary(r.hitLeads);
  console.log(
    `Scheduler in Chromium, ${RUN_S} s at ${BPM} BPM, page thread blocked ${BLOCK_MS} ms every ${CYCLE_MS} ms`,
  );
  console.log(
    `blocks: ${r.blocks}, thread blocked ${((100 * r.blockedMs) / r.elapsedMs).toFixed(1)} % of the time ` +
      `(mean block ${(r.blockedMs / r.blocks).toFixed(1)} ms; request cost ${r.requestCostMs.toFixed(1)} ms)`,
  );
  console.log(
    `ticks: longest gap ${r.maxTickGap.toFixed(1)} ms, gaps over ${LONG_GAP_MS} ms: ${r.longGaps}`,
  );
  console.log(
    `machine: ${os.cpus().length} cores, load average ${load.map((l) => l.toFixed(2)).join(" ")} after the run`,
  );
  console.log(
    `beats: ${beats.count}, placed less than 5 ms ahead: ${beats.late}; lead ${beats.text}`,
  );
  console.log(`hits:  ${hits.count}, placed less than 5 ms ahead: ${hits.late}; lead ${hits.text}`);
  const lowest = (leads) => Math.min(...leads) * 1000;
  printResult("sequencer-lateness", "chromium", [
    {
      name: `beats placed < ${LATE_S * 1000} ms ahead, thread blocked ${BLOCK_MS} of ${CYCLE_MS} ms`,
      unit: `of ${beats.count}`,
      value: beats.late,
      goal: "0",
      met: beats.late === 0,
    },
    {
      name: `loop hits placed < ${LATE_S * 1000} ms ahead, thread blocked ${BLOCK_MS} of ${CYCLE_MS} ms`,
      unit: `of ${hits.count}`,
      value: hits.late,
      goal: "0",
      met: hits.late === 0,
    },
    { name: "smallest lead of a beat, same run", unit: "ms", value: lowest(r.clickLeads) },
  ]);
} finally {
  await browser.close();
  await blocker.close();
  await server.close();
}

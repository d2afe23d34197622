// Fuzzes the page's reading of opened project files under node, guided by
// V8's block coverage of the page's modules, in the manner of libFuzzer:
//
//   node fuzz/project-file-fuzz.js [--seconds N] [--findings DIR] CORPUS [SEEDS...]
//       mutates the inputs of CORPUS and SEEDS, keeps in CORPUS those that
//       reach new code, stops at the first finding (saved in DIR, default ".")
//   node fuzz/project-file-fuzz.js --replay DIR...   checks each saved input once
//   node fuzz/project-file-fuzz.js --merge OUT DIR...
//       copies into OUT the smallest inputs that together reach what DIR... reach
//
// The checks run in a worker thread; this thread watches it and saves the
// input that keeps it busy longer than HANG_MS as a hang.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import process from "node:process";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

const HANG_MS = 10_000;
const MAX_LENGTH = 256 * 1024; // bytes; the deepest seeds are 200 KB
const SLOT_BYTES = MAX_LENGTH + 16;

function parseOptions(argv) {
  const options = { mode: "fuzz", seconds: 600, findings: ".", dirs: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--replay") {
      options.mode = "replay";
    } else if (arg === "--merge") {
      options.mode = "merge";
      options.out = argv[++i];
    } else if (arg === "--seconds") {
      options.seconds = Number(argv[++i]);
    } else if (arg === "--findings") {
      options.findings = argv[++i];
    } else if (arg === "--seed") {
      options.seed = Number(argv[++i]);
    } else {
      options.dirs.push(arg);
    }
  }
  if (options.dirs.length === 0 || (options.mode === "merge" && !options.out)) {
    throw new Error("usage: see the comment at the top of fuzz/project-file-fuzz.js");
  }
  return options;
}

function readInputs(dirs) {
  const inputs = [];
  for (const dir of dirs) {
    mkdirSync(dir, { recursive: true });
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isFile()) {
        inputs.push({ name: path, bytes: new Uint8Array(readFileSync(path)) });
      }
    }
  }
  return inputs;
}

const sha1 = (bytes) => createHash("sha1").update(bytes).digest("hex");

// ---- this thread: the watchdog ----

function watch(options) {
  // The worker writes each input here before running it, with a counter, so
  // a hung input can be read back after the worker is stopped.
  const shared = new SharedArrayBuffer(SLOT_BYTES);
  const worker = new Worker(new URL(import.meta.url), { workerData: { options, shared } });
  const header = new Int32Array(shared, 0, 2); // [runs started, input length]
  let lastCount = -1;
  let lastChange = Date.now();
  const timer = setInterval(() => {
    const count = Atomics.load(header, 0);
    if (count !== lastCount) {
      lastCount = count;
      lastChange = Date.now();
    } else if (Date.now() - lastChange > HANG_MS) {
      clearInterval(timer);
      const length = Atomics.load(header, 1);
      const bytes = new Uint8Array(shared, 16, length).slice();
      const path = join(options.findings, `hang-${sha1(bytes)}`);
      mkdirSync(options.findings, { recursive: true });
      writeFileSync(path, bytes);
      console.log(`finding: an input ran longer than ${HANG_MS} ms; saved as ${path}`);
      worker.terminate();
      process.exitCode = 1;
    }
  }, 500);
  worker.on("message", (line) => console.log(line));
  worker.on("error", (err) => {
    console.log(`finding: the harness failed: ${err.stack ?? err}`);
    process.exitCode = 1;
  });
  worker.on("exit", (code) => {
    clearInterval(timer);
    if (code !== 0 && process.exitCode === undefined) {
      process.exitCode = code;
    }
  });
}

// ---- the worker: coverage, mutation and the checks ----

async function work({ options, shared }) {
  const { Session } = await import("node:inspector");
  const { checkProjectText } = await import("./project-file-checks.js");
  const { Random, mutate } = await import("./text-mutator.js");
  const say = (line) => parentPort.postMessage(line);
  const header = new Int32Array(shared, 0, 2);
  const slot = new Uint8Array(shared, 16, MAX_LENGTH);
  // As the shell hands the page a file's text: a leading byte order mark kept.
  const lossy = new TextDecoder("utf-8", { ignoreBOM: true });

  const session = new Session();
  session.connect();
  const post = (method, params) => {
    let answer;
    session.post(method, params, (err, result) => {
      if (err) {
        throw err;
      }
      answer = result; // same-thread sessions answer at once
    });
    return answer;
  };
  post("Profiler.enable");
  post("Profiler.startPreciseCoverage", { callCount: true, detailed: true });

  // Features, as libFuzzer counts them: each block of the page's modules with
  // its hit count rounded to a power of two.
  const seen = new Set();
  const blocksHit = new Set();
  const features = () => {
    const found = [];
    for (const script of post("Profiler.takePreciseCoverage").result) {
      if (!script.url.includes("/page/js/")) {
        continue;
      }
      const file = script.url.slice(script.url.lastIndexOf("/") + 1);
      for (const fn of script.functions) {
        for (const { startOffset, endOffset, count } of fn.ranges) {
          const bucket = count === 0 ? 0 : 1 + Math.floor(Math.log2(count));
          found.push(`${file}:${startOffset}-${endOffset}:${bucket}`);
          if (count > 0) {
            blocksHit.add(`${file}:${startOffset}-${endOffset}`);
          }
        }
      }
    }
    return found;
  };

  let runs = 0;
  const run = async (bytes) => {
    slot.set(bytes.subarray(0, MAX_LENGTH));
    Atomics.store(header, 1, Math.min(bytes.length, MAX_LENGTH));
    Atomics.store(header, 0, ++runs);
    try {
      await checkProjectText(lossy.decode(bytes), runs);
      return null;
    } catch (err) {
      return err;
    }
  };
  const report = (err, bytes) => {
    mkdirSync(options.findings, { recursive: true });
    const path = join(options.findings, `crash-${sha1(bytes)}`);
    writeFileSync(path, bytes);
    say(`finding: ${err?.stack ?? err}\n  input saved as ${path}`);
  };
  // Runs an input and answers whether it reached anything new.
  const novel = (found) => {
    let isNew = false;
    for (const feature of found) {
      if (!seen.has(feature)) {
        seen.add(feature);
        isNew = true;
      }
    }
    return isNew;
  };

  const inputs = readInputs(options.dirs);
  if (options.mode === "replay") {
    for (const input of inputs) {
      const err = await run(input.bytes);
      if (err) {
        say(`finding in ${input.name}: ${err.stack ?? err}`);
        process.exit(1);
      }
    }
    say(`replayed ${inputs.length} inputs: no finding`);
    return;
  }

  // Smallest first, so each feature is credited to the smallest input reaching it.
  const corpus = [];
  for (const input of inputs.sort((a, b) => a.bytes.length - b.bytes.length)) {
    const err = await run(input.bytes);
    if (err) {
      report(err, input.bytes);
      process.exit(1);
    }
    if (novel(features())) {
      corpus.push(input.bytes);
    }
  }
  if (options.mode === "merge") {
    mkdirSync(options.out, { recursive: true });
    for (const bytes of corpus) {
      writeFileSync(join(options.out, sha1(bytes)), bytes);
    }
    say(`merged ${inputs.length} inputs into ${corpus.length} in ${options.out}`);
    return;
  }

  const rnd = new Random(options.seed ?? Date.now());
  const started = Date.now();
  const status = (label) =>
    say(
      `${label} #${runs} blocks: ${blocksHit.size} features: ${seen.size} ` +
        `corpus: ${corpus.length} exec/s: ${Math.round(runs / ((Date.now() - started) / 1000 || 1))}`,
    );
  status("INITED");
  let nextStatus = Date.now() + 10_000;
  if (corpus.length === 0) {
    corpus.push(new TextEncoder().encode("{}"));
  }
  while (Date.now() - started < options.seconds * 1000) {
    const bytes = mutate(rnd.pick(corpus), rnd.pick(corpus), rnd, MAX_LENGTH);
    const err = await run(bytes);
    if (err) {
      report(err, bytes);
      status("CRASH");
      process.exit(1);
    }
    if (novel(features())) {
      corpus.push(bytes);
      writeFileSync(join(options.dirs[0], sha1(bytes)), bytes);
    }
    if (Date.now() > nextStatus) {
      status("pulse");
      nextStatus = Date.now() + 30_000;
    }
  }
  status("DONE");
  say(
    `done project_file: ${runs} runs, ${blocksHit.size} blocks of the page's modules reached, ` +
      `${seen.size} features, corpus ${corpus.length}`,
  );
}

if (isMainThread) {
  watch(parseOptions(process.argv.slice(2)));
} else {
  await work(workerData);
}

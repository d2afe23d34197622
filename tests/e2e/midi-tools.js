// Real MIDI for the end-to-end tests and the benchmark: a JACK server on the
// dummy backend, and the sender and receiver tools built next to the program.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { PROGRAM } from "./webdriver.js";

const TOOLS = path.dirname(PROGRAM);
const POLL_MS = 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function exited(proc) {
  return proc.exitCode !== null || proc.signalCode !== null || proc.spawnFailed === true;
}

function waitForExit(proc) {
  return new Promise((resolve) => (exited(proc) ? resolve() : proc.once("exit", () => resolve())));
}

async function jackAnswers(name) {
  const lsp = spawn("jack_lsp", [], {
    env: { ...process.env, JACK_DEFAULT_SERVER: name },
    stdio: "ignore",
  });
  return new Promise((resolve) => {
    lsp.once("error", () => resolve(false));
    lsp.once("exit", (code) => resolve(code === 0));
  });
}

// jackd keeps a per-user table of eight server names and frees a slot only
// when a server of the same name starts again, so names come from a small
// pool: a slot left behind by a killed server is reused, not leaked. jackd
// also dies of SIGPIPE (before freeing its slot) when it stops with a crashed
// client still listed, hence the ignored signal. --sync: the dummy backend
// has no deadline to keep, and without it a client that a loaded machine
// schedules late loses that period's MIDI.
const JACK_NAMES = Array.from({ length: 4 }, (_, i) => `vekko-test-${i}`);

async function launchJack(name) {
  const proc = spawn(
    "env",
    [
      "--ignore-signal=PIPE",
      "JACK_NO_AUDIO_RESERVATION=1",
      "jackd",
      "--sync",
      "--no-realtime",
      "-n",
      name,
      "-d",
      "dummy",
      "-r",
      "44100",
      "-p",
      "1024",
    ],
    { stdio: "ignore" },
  );
  const stop = async () => {
    if (!exited(proc)) {
      proc.kill();
      await waitForExit(proc);
    }
  };
  for (let i = 0; i < 250 && !exited(proc); i++) {
    if (await jackAnswers(name)) {
      return { name, stop };
    }
    await sleep(POLL_MS);
  }
  await stop();
  return null;
}

// The server named by VEKKO_TEST_JACK_SERVER when it answers (scripts/test
// starts one); otherwise a private one on the dummy backend, stopped by stop().
export async function startJack() {
  const given = process.env.VEKKO_TEST_JACK_SERVER;
  if (given && (await jackAnswers(given))) {
    return { name: given, stop: async () => {} };
  }
  for (const name of JACK_NAMES) {
    // A name that answers belongs to another run.
    const server = (await jackAnswers(name)) ? null : await launchJack(name);
    if (server) {
      return server;
    }
  }
  throw new Error(`jackd did not start under any of ${JACK_NAMES.join(", ")}`);
}

// The program's environment for MIDI through `jackName`. Its sound stays out
// of the JACK graph: on this non-realtime server an audio client that misses
// its period makes the whole cycle's MIDI late or lost. (The live voices'
// own client is tested on its own.)
export function programEnv(jackName) {
  return {
    VEKKO_MIDI_API: "jack",
    JACK_DEFAULT_SERVER: jackName,
    GST_PLUGIN_FEATURE_RANK: "jackaudiosink:NONE",
    VEKKO_LIVE_VOICES: "0",
  };
}

// A tool that reads commands from stdin and answers lines on stdout. Every
// command ends with a line "ok"; lines before it come back with it.
class LineTool {
  constructor(proc) {
    this.proc = proc;
    this.lines = [];
    this.waiters = [];
    this.stderr = "";
    proc.stderr.on("data", (d) => (this.stderr += d));
    proc.once("error", (err) => {
      proc.spawnFailed = true;
      this.stderr += String(err);
      this._wake();
    });
    readline.createInterface({ input: proc.stdout }).on("line", (line) => {
      this.lines.push(line);
      this._wake();
    });
    proc.once("exit", () => this._wake());
  }

  _wake() {
    for (const waiter of this.waiters.splice(0)) {
      waiter();
    }
  }

  // Resolves with the lines up to and including `last`.
  async until(last, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const at = this.lines.indexOf(last);
      if (at >= 0) {
        return this.lines.splice(0, at + 1);
      }
      if (exited(this.proc) || Date.now() > deadline) {
        throw new Error(`${path.basename(this.proc.spawnfile)} gave no "${last}": ${this.stderr}`);
      }
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  async command(line, timeoutMs) {
    this.proc.stdin.write(`${line}\n`);
    return (await this.until("ok", timeoutMs)).slice(0, -1);
  }

  async quit() {
    if (!exited(this.proc)) {
      this.proc.stdin.write("quit\n");
    }
    await waitForExit(this.proc);
  }
}

// A tool built next to the program, on the JACK server `jackName`.
export function startTool(name, args, jackName) {
  const proc = spawn(path.join(TOOLS, name), args, {
    env: { ...process.env, VEKKO_MIDI_API: "jack", JACK_DEFAULT_SERVER: jackName },
    stdio: ["pipe", "pipe", "pipe"],
  });
  return new LineTool(proc);
}

// A source with a virtual output port; its name as inputs list it is `name`.
export async function startSender(jackName, client = "vekko-test-sender", port = "Pad Controller") {
  const tool = startTool("midi_sender", [client, port], jackName);
  await tool.until("ready", 10000);
  tool.name = `${client}:${port}`;
  return tool;
}

// The plain RtMidi receiver, connected to `source`.
export async function startReceiver(jackName, source) {
  const tool = startTool("midi_receiver", [source], jackName);
  await tool.until("ready", 10000);
  return tool;
}

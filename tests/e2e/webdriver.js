// A small WebDriver client over fetch for driving the real program through
// WebKitWebDriver, plus helpers to start the driver and the program.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PROGRAM = process.env.VEKKO_BINARY ?? path.join(ROOT, "build/debug/vekko");
export const PAGE_URL = "vekko://app/index.html";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `read` until `ok` holds of its value; answers that value.
export async function until(read, ok, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let value = await read();
  while (!ok(value)) {
    if (Date.now() > end) {
      throw new Error(`${what}: still ${JSON.stringify(value)} after ${timeoutMs} ms`);
    }
    await sleep(100);
    value = await read();
  }
  return value;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts WebKitWebDriver; `env` is added to the environment the program inherits.
export async function startDriver(env = {}) {
  const port = await freePort();
  const proc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok) {
        return new Driver(base, proc);
      }
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  proc.kill();
  throw new Error(`WebKitWebDriver did not start: ${stderr}`);
}

class Driver {
  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
  }

  async request(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${method} ${url}: ${json.value?.error}: ${json.value?.message}`);
      err.webdriver = json.value;
      throw err;
    }
    return json.value;
  }

  // `binary`: another WebKitGTK browser, such as a benchmark's reference.
  async newSession(args = ["--automation"], binary = PROGRAM) {
    const value = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
      },
    });
    return new Session(this, value.sessionId);
  }

  async stop() {
    this.proc.kill();
    await new Promise((r) => (this.proc.exitCode === null ? this.proc.once("exit", r) : r()));
  }
}

class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  cmd(method, suffix, body) {
    return this.driver.request(method, `/session/${this.id}${suffix}`, body);
  }

  url() {
    return this.cmd("GET", "/url");
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  title() {
    return this.cmd("GET", "/title");
  }

  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // `script` is an async function body; its result (or rejection text) comes back.
  executeAsync(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
    return this.cmd("POST", "/execute/async", { script, args });
  }

  // The first element `css` matches.
  async find(css) {
    return (await this.cmd("POST", "/element", { using: "css selector", value: css }))[ELEMENT];
  }

  async count(css) {
    return (await this.cmd("POST", "/elements", { using: "css selector", value: css })).length;
  }

  async click(css) {
    return this.cmd("POST", `/element/${await this.find(css)}/click`, {});
  }

  async text(css) {
    return this.cmd("GET", `/element/${await this.find(css)}/text`);
  }

  async property(css, name) {
    return this.cmd("GET", `/element/${await this.find(css)}/property/${name}`);
  }

  // Waits until the page's own scripts have run and the page is drawn.
  async waitForPage() {
    for (let i = 0; i < 100; i++) {
      const ready = await this.execute(
        "return !!window.vekkoApp && document.readyState === 'complete';",
      );
      if (ready) {
        // Then until start-up has drawn the restored project.
        await this.executeAsync("await window.vekkoApp.ready;");
        return;
      }
      await sleep(100);
    }
    throw new Error("page did not load");
  }

  // Input actions (W3C "perform actions"); held keys and buttons are let go after.
  async perform(sources) {
    try {
      await this.cmd("POST", "/actions", { actions: sources });
    } finally {
      await this.cmd("DELETE", "/actions");
    }
  }

  // Presses and releases each of `keys` in turn while the `held` keys (e.g.
  // KEY.CONTROL) stay down. A key is one character or a KEY value.
  pressKeys(keys, held = []) {
    const down = (value) => ({ type: "keyDown", value });
    const up = (value) => ({ type: "keyUp", value });
    const actions = [
      ...held.map(down),
      ...[...keys].flatMap((key) => [down(key), up(key)]),
      ...[...held].reverse().map(up),
    ];
    return this.perform([{ type: "key", id: "keyboard", actions }]);
  }

  // A mouse gesture: `steps` are pointer actions at page coordinates, e.g.
  // pointerMove { x, y }, pointerDown { button }, pointerUp { button }, pause.
  mouse(steps) {
    const actions = steps.map((step) =>
      step.type === "pointerMove" ? { origin: "viewport", duration: 0, ...step } : step,
    );
    return this.perform([
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions },
    ]);
  }

  // Replaces the text of the field `css` by `text`, typed; KEY.ENTER commits it.
  async type(css, text) {
    const id = await this.find(css);
    await this.cmd("POST", `/element/${id}/clear`, {});
    await this.cmd("POST", `/element/${id}/value`, { text });
  }

  // The web view's contents as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  close() {
    return this.cmd("DELETE", "");
  }
}

// WebDriver's codes of the keys that are no character.
export const KEY = {
  BACKSPACE: "\uE003",
  ENTER: "\uE007",
  ESCAPE: "\uE00C",
  SPACE: "\uE00D",
  LEFT: "\uE012",
  RIGHT: "\uE014",
  DELETE: "\uE017",
  SHIFT: "\uE008",
  CONTROL: "\uE009",
  ALT: "\uE00A",
};

// Names of the top-level X windows, for checking the native window title.
export async function windowNames() {
  const proc = spawn("xwininfo", ["-root", "-tree"], { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  await new Promise((r) => proc.once("exit", r));
  return out;
}

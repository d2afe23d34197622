// Shared fixture for browser tests: a static server over page/, headless Chromium,
// and a fake shell bridge that records calls and answers them from a table.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const PAGE_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../page");

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json; charset=utf-8",
};

// A blank page for tests that import modules by themselves.
const BLANK_PAGE = '<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>';

export async function startServer(root = PAGE_ROOT) {
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (urlPath === "/__blank.html") {
      res.writeHead(200, { "content-type": CONTENT_TYPES[".html"] });
      res.end(BLANK_PAGE);
      return;
    }
    const file = path.join(root, urlPath === "/" ? "index.html" : urlPath);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "content-type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream",
        "cache-control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

// Installed before the page's own scripts. `answers` maps a command name to
// { value } or { error }; a command without an answer resolves to null.
function installFakeShell(answers) {
  const calls = [];
  const titles = [];
  const listeners = new Map();
  const table = { ...answers };
  window.__fakeShell = {
    calls,
    titles,
    setAnswer(cmd, answer) {
      table[cmd] = answer;
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) {
        handler(payload);
      }
    },
    listenerCount: (event) => (listeners.get(event) ?? []).length,
  };
  // The args as the shell gets them: JSON, but bytes as bytes (a copy, since
  // the page may reuse its buffer).
  const isBytes = (value) => ArrayBuffer.isView(value) || value instanceof ArrayBuffer;
  const snapshot = (args) => {
    if (args === undefined) {
      return undefined;
    }
    const copy = JSON.parse(JSON.stringify(args, (_key, value) => (isBytes(value) ? null : value)));
    if (args !== null && typeof args === "object") {
      for (const [key, value] of Object.entries(args)) {
        if (ArrayBuffer.isView(value)) {
          copy[key] = new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
        } else if (value instanceof ArrayBuffer) {
          copy[key] = new Uint8Array(value.slice(0));
        }
      }
    }
    return copy;
  };
  window.vekkoShell = {
    invoke(cmd, args) {
      calls.push({ cmd, args: snapshot(args) });
      const answer = table[cmd];
      if (answer && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer ? answer.value : null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) {
        listeners.set(event, []);
      }
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event);
        list.splice(list.indexOf(handler), 1);
      });
    },
    setTitle(text) {
      titles.push(String(text));
    },
  };
}

// Opens `pagePath` (default the app) in a fresh context. With `bridge: false`
// the page runs as in a plain browser.
export async function openPage(
  browser,
  baseUrl,
  { pagePath = "/index.html", bridge = true, answers = {} } = {},
) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  if (bridge) {
    await page.addInitScript(installFakeShell, answers);
  }
  await page.goto(baseUrl + pagePath);
  return { page, context, errors };
}

// One server and one browser for a test file: registers the file's before and
// after hooks and answers an object whose `browser` and `url` are set by then.
// A file's own before hook may run alongside this one: it awaits `env.ready`.
export function useBrowser() {
  const settle = {};
  const ready = new Promise((resolve, reject) => Object.assign(settle, { resolve, reject }));
  ready.catch(() => {}); // reported by the hook itself
  const env = { server: null, browser: null, url: "", ready };
  before(async () => {
    try {
      env.server = await startServer();
      env.url = env.server.url;
      env.browser = await launchBrowser();
      settle.resolve();
    } catch (err) {
      settle.reject(err);
      throw err;
    }
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Opens the app and waits for its start-up; with `storage`, local storage holds
// those entries before the app's first start (set from a blank page of the same
// origin).
export async function startApp(env, { storage = null, bridge = true, answers = {} } = {}) {
  const opened = await openPage(env.browser, env.url, {
    bridge,
    answers,
    pagePath: storage ? "/__blank.html" : "/index.html",
  });
  const { page } = opened;
  if (storage) {
    await page.evaluate((entries) => {
      for (const [key, value] of Object.entries(entries)) {
        localStorage.setItem(key, value);
      }
    }, storage);
    await page.goto(`${env.url}/index.html`);
  }
  await page.evaluate(() => window.vekkoApp.ready);
  return opened;
}

// A recorded hit as the project document stores it.
export function recordedHit(padId, beatPos, extra = {}) {
  return { beatPos, padId, synth: "kick", label: padId, color: "#123456", vel: 100, ...extra };
}

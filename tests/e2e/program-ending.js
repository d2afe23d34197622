// Ending the real program the ways a desktop does, for the data-safety test and
// benchmark: a signal to the program, or the window manager's close request.
// The program is WebKitWebDriver's child; its web and network processes are
// the program's own children and may outlive it (WebKit gives them up to 10 s).
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { startDriver } from "./webdriver.js";

const POLL_MS = 10;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A stored-data folder of its own, kept across restarts of the program.
export function storedDataHome(prefix) {
  const home = mkdtempSync(path.join(os.tmpdir(), prefix));
  return {
    home,
    env: {
      XDG_DATA_HOME: home,
      XDG_CACHE_HOME: path.join(home, "cache"),
      // Nothing left writing shader caches into the folder removed at the end.
      MESA_SHADER_CACHE_DISABLE: "true",
      VEKKO_AUTOMATION_PERSISTENT: "1",
    },
    remove: () => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 }),
  };
}

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The name is in parentheses and may hold spaces; the fields follow it.
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return {
      state: fields[0],
      ppid: Number(fields[1]),
      started: Number(fields[19]),
      name: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")),
    };
  } catch {
    return null;
  }
}

// Gone, or a zombie nobody has reaped yet: it runs nothing either way.
function isGone(pid) {
  const s = stat(pid);
  return s === null || s.state === "Z" || s.state === "X";
}

function children(pid) {
  return readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry))
    .map(Number)
    .filter((child) => stat(child)?.ppid === pid);
}

// The program WebKitWebDriver started last: the driver's newest child.
export function programPid(driver) {
  const kids = children(driver.proc.pid).filter((pid) => !isGone(pid));
  return kids.reduce((newest, pid) => (stat(pid).started > stat(newest).started ? pid : newest));
}

// Every live process below `pid`, with its name.
export function descendants(pid) {
  const found = [];
  for (const child of children(pid)) {
    if (!isGone(child)) {
      found.push({ pid: child, name: stat(child).name }, ...descendants(child));
    }
  }
  return found;
}

// Resolves with the ms each of `pids` took to go, counted from `since`
// (a Date.now() value); null for one still running after `timeoutMs`.
export async function waitGone(pids, since, timeoutMs = 15000) {
  const goneAt = new Map();
  const end = Date.now() + timeoutMs;
  while (goneAt.size < pids.length && Date.now() < end) {
    for (const pid of pids) {
      if (!goneAt.has(pid) && isGone(pid)) {
        goneAt.set(pid, Date.now() - since);
      }
    }
    await sleep(POLL_MS);
  }
  return pids.map((pid) => goneAt.get(pid) ?? null);
}

// What a window manager sends when the close button is clicked:
// WM_DELETE_WINDOW to the window, here sent on each line read.
const CLOSE_SCRIPT = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class Message(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", Message), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
e = Event()
e.xclient.type = 33
e.xclient.window = int(sys.argv[1], 0)
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
print("ready", flush=True)
for line in sys.stdin:
    x.XSendEvent(d, e.xclient.window, 0, 0, ctypes.byref(e))
    x.XFlush(d)
    print("sent", flush=True)
`;

function windowOf(pid) {
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) "[^"]*Vekko/gim)) {
    const props = execFileSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8" });
    if (props.trim().endsWith(`= ${pid}`)) {
      return id;
    }
  }
  throw new Error(`no Vekko window of process ${pid}`);
}

// Readies the close button of the program's window; `close()` then clicks it
// at once, without starting anything. `stop()` ends the helper.
export async function windowCloser(pid) {
  const helper = spawn("python3", ["-c", CLOSE_SCRIPT, windowOf(pid)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: helper.stdout });
  const next = () => new Promise((resolve) => lines.once("line", resolve));
  await next();
  return {
    close: async () => {
      helper.stdin.write("\n");
      await next();
    },
    stop: () => helper.stdin.end(),
  };
}

// Runs body(session, driver) on a fresh program. Closing the session ends a
// program still running; it fails once the program ended.
export async function withProgram(env, body) {
  const driver = await startDriver(env);
  let session;
  try {
    session = await driver.newSession();
    await session.waitForPage();
    return await body(session, driver);
  } finally {
    await session?.close().catch(() => {});
    await driver.stop();
  }
}

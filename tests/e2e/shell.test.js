// The real program under X, driven through WebKitWebDriver.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { programPid, waitGone } from "./program-ending.js";
import { KEY, PAGE_URL, PROGRAM, startDriver, until, windowNames } from "./webdriver.js";

const TIMEOUT = { timeout: 60000 };

describe("one running program", () => {
  let driver;
  let session;

  before(async () => {
    driver = await startDriver();
    session = await driver.newSession();
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    await driver?.stop();
  });

  test("opens the embedded page and titles the window with the project", TIMEOUT, async () => {
    assert.equal(await session.url(), PAGE_URL);
    const expected = "Vekko v0.1.5 — 無題プロジェクト";
    assert.equal(await session.title(), expected);
    // The native window title follows the page, not only the document.
    let names = "";
    for (let i = 0; i < 20 && !names.includes(expected); i++) {
      names = await windowNames();
    }
    assert.ok(names.includes(expected), names);
  });

  test("answers bridge calls and rejects unknown or malformed ones", TIMEOUT, async () => {
    const size = await session.executeAsync("return window.vekkoShell.invoke('get_window_size');");
    assert.deepEqual(size, { value: { width: 940, height: 850 } });

    const cases = [
      ["'no_such_command'", undefined, /command no_such_command not found/],
      ["'GET_WINDOW_SIZE'", undefined, /not found/],
      ["'set_webview_zoom'", "{ zoom: '2' }", /set_webview_zoom.*zoom|zoom.*set_webview_zoom/],
      ["'set_window_size'", "{ width: 900 }", /height/],
    ];
    for (const [name, args, pattern] of cases) {
      const answer = await session.executeAsync(
        `return window.vekkoShell.invoke(${name}${args ? ", " + args : ""});`,
      );
      assert.match(answer.error ?? "", pattern, JSON.stringify(answer));
    }
  });

  test("resizes the window within bounds and zooms the page", TIMEOUT, async () => {
    const answer = await session.executeAsync(`
      await window.vekkoShell.invoke("set_window_size", { width: 100, height: 5000 });
      await new Promise((r) => setTimeout(r, 300));
      const size = await window.vekkoShell.invoke("get_window_size");
      await window.vekkoShell.invoke("set_window_size", { width: 940, height: 850 });
      await window.vekkoShell.invoke("set_webview_zoom", { zoom: 3 });
      await new Promise((r) => setTimeout(r, 300));
      const zoomed = window.innerWidth;
      await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1 });
      await new Promise((r) => setTimeout(r, 300));
      return { size, zoomed, normal: window.innerWidth };`);
    assert.deepEqual(answer.value.size, { width: 480, height: 2400 });
    assert.ok(Math.abs(answer.value.zoomed * 2 - answer.value.normal) <= 2, JSON.stringify(answer));
  });

  test("keeps the window on its own page", TIMEOUT, async () => {
    const server = http.createServer((_req, res) => res.end("<title>outside</title>outside"));
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const outside = `http://127.0.0.1:${server.address().port}/`;
    try {
      // A refused load never finishes; do not wait the default five minutes for it.
      await session.cmd("POST", "/timeouts", { pageLoad: 2000 });
      await session.navigate(outside).catch(() => {});
      await session.execute(
        `window.open(${JSON.stringify(outside)}); location.href = ${JSON.stringify(outside)};`,
      );
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await session.url(), PAGE_URL);
      assert.equal(await session.execute("return typeof window.vekkoShell.invoke;"), "function");
    } finally {
      server.close();
    }
  });

  test("lets Web Audio start without a user gesture", TIMEOUT, async () => {
    const state = await session.executeAsync(`
      const ctx = new AudioContext();
      for (let i = 0; i < 50 && ctx.state !== "running"; i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const t0 = ctx.currentTime;
      await new Promise((r) => setTimeout(r, 300));
      const advanced = ctx.currentTime > t0;
      await ctx.close();
      return { state: ctx.state === "closed" && advanced ? "ran" : "stuck" };`);
    assert.deepEqual(state, { value: { state: "ran" } });
  });

  test("delivers shell events to subscribers in order", TIMEOUT, async () => {
    // The page can deliver a batch the way the shell does; the real emitter is exercised by MIDI tests.
    const answer = await session.executeAsync(`
      const seen = [];
      const stop = await window.vekkoShell.listen("midi-note", (p) => seen.push(p.note));
      window.__vekkoShellDeliver(JSON.stringify([1, 2, 3].map((note) => ({ event: "midi-note", payload: { note } }))));
      stop();
      window.__vekkoShellDeliver(JSON.stringify([{ event: "midi-note", payload: { note: 4 } }]));
      return seen;`);
    assert.deepEqual(answer.value, [1, 2, 3]);
  });
});

// The language follows the desktop's on a first start (English unless it is
// Japanese); the status texts are Japanese in either.
describe("a first start", () => {
  const locales = spawnSync("locale", ["-a"], { encoding: "utf8" }).stdout.split("\n");
  const LANGUAGES = [
    {
      lang: "ja",
      env: { LANG: "ja_JP.UTF-8", LC_ALL: "ja_JP.UTF-8" },
      locale: "ja_JP.utf8",
      autoQuantize: "自動クオンタイズ: OFF",
      notes: "(0 音)",
      status: "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）",
    },
    {
      lang: "en",
      env: { LANG: "C.UTF-8", LC_ALL: "C.UTF-8" },
      locale: "C.utf8",
      autoQuantize: "Auto Quantize: OFF",
      notes: "(0 notes)",
      status: "MIDI Ready (Click pads or hit physical pads to play)",
    },
  ];

  for (const { lang, env, locale, ...texts } of LANGUAGES) {
    test(`shows the default project in ${lang} and readies the audio`, TIMEOUT, async (t) => {
      if (!locales.includes(locale)) {
        t.skip(`the ${locale} locale is not installed`);
        return;
      }
      const driver = await startDriver(env);
      try {
        const session = await driver.newSession();
        await session.waitForPage();
        const shown = await session.execute(`
          const text = (id) => document.getElementById(id).textContent.trim();
          const value = (id) => document.getElementById(id).value;
          const metronome = document.getElementById("metronome-toggle");
          return {
            lang: window.vekkoApp.i18n.lang,
            title: document.title,
            pads: document.querySelectorAll(".pad-btn").length,
            knobs: document.querySelectorAll(".knob-card").length,
            transport: [value("bpm-input"), value("bars-select"), text("metronome-label"), metronome.classList.contains("active-mode")],
            grid: value("quantize-grid-select"),
            autoQuantize: text("auto-quantize-label"),
            lcd: [text("lcd-state"), text("bar-counter"), text("master-volume-val")],
            notes: text("event-count"),
            empty: document.querySelectorAll("#timeline-rows .timeline-empty").length,
            history: [document.getElementById("undo-btn").disabled, document.getElementById("redo-btn").disabled],
            status: text("last-event"),
          };`);
        assert.deepEqual(shown, {
          lang,
          title: "Vekko v0.1.5 — 無題プロジェクト",
          pads: 16,
          knobs: 6,
          transport: ["100", "2", "ON", true],
          grid: "1/16",
          lcd: ["READY", "Bar 1 / 2", "85%"],
          empty: 1,
          history: [true, true],
          ...texts,
        });
        // The markup says standby; the audio graph is built once the page has
        // painted, so the first hit finds it ready, with no sound made.
        await until(
          () => session.text("#audio-state"),
          (s) => s === "Audio: Ready",
          "audio indicator",
        );
        assert.equal(await session.execute("return window.vekkoApp.sequencer.isPlaying;"), false);
        await session.close().catch(() => {});
      } finally {
        await driver.stop();
      }
    });
  }
});

describe("stored data", () => {
  let home;

  before(() => {
    home = mkdtempSync(path.join(os.tmpdir(), "vekko-e2e-"));
  });

  // A closing program's helper processes may still be writing under `home`.
  after(() => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 }));

  // The environment of a program that keeps its stored data in `folder`.
  const storedIn = (folder) => ({
    XDG_DATA_HOME: folder,
    XDG_CACHE_HOME: path.join(folder, "cache"),
    // Nothing left writing shader caches into the folder the test removes.
    MESA_SHADER_CACHE_DISABLE: "true",
    VEKKO_AUTOMATION_PERSISTENT: "1",
  });

  async function withProgram(env, body) {
    const driver = await startDriver(env);
    try {
      const session = await driver.newSession();
      await session.waitForPage();
      const result = await body(session);
      // Ended as the desktop ends it, at once: a session's own close may leave
      // the last writes to local storage uncommitted.
      const pid = programPid(driver);
      process.kill(pid, "SIGTERM");
      await waitGone([pid], Date.now());
      return result;
    } finally {
      await driver.stop();
    }
  }

  test("localStorage survives a restart in the user's data folder", TIMEOUT, async () => {
    const env = storedIn(home);
    await withProgram(env, (s) => s.execute("localStorage.setItem('vekko-e2e', 'kept');"));
    assert.ok(existsSync(path.join(home, "vekko")), "data folder under XDG_DATA_HOME");
    const value = await withProgram(env, (s) =>
      s.execute("return localStorage.getItem('vekko-e2e');"),
    );
    assert.equal(value, "kept");
  });

  test(
    "a restart brings back the project, preferences, window size and zoom",
    { timeout: 120000 },
    async () => {
      const env = storedIn(mkdtempSync(path.join(home, "restart-")));
      const size = { width: 1010, height: 790 };
      const choose = async (s, select, value) => {
        // The drawer slides open: its selectors take clicks once they are in view.
        await until(
          () =>
            s.click(`#${select} option[value="${value}"]`).then(
              () => "chosen",
              (err) => err.webdriver?.error,
            ),
          (outcome) => outcome === "chosen",
          `${select} ${value}`,
        );
      };
      const project = await withProgram(env, async (s) => {
        await s.type("#bpm-input", `132${KEY.ENTER}`);
        await s.click('#bars-select option[value="4"]');
        await s.click("#metronome-toggle");
        await s.click("#rec-toggle");
        await until(
          () => s.text("#lcd-state"),
          (t) => t === "REC",
          "recording",
        );
        await s.click('.pad-btn[data-pad-id="pad2"]');
        await s.click('.pad-btn[data-pad-id="pad3"]');
        await s.click("#play-toggle");

        await s.click("#top-drawer-handle");
        await choose(s, "theme-select", "dark");
        await choose(s, "btn-style-select", "icon");
        await choose(s, "lang-select", "en");
        await s.click("#top-drawer-handle");
        await s.pressKeys("==", [KEY.CONTROL]);
        await s.cmd("POST", "/window/rect", size);
        await until(
          () => s.execute("return localStorage.getItem('vekko-window-size-v1');"),
          (text) => text === JSON.stringify(size),
          "stored window size",
        );
        return s.execute("return JSON.parse(localStorage.getItem('vekko-project-v1'));");
      });
      assert.equal(project.events.length, 2);

      const restored = await withProgram(env, async (s) => {
        await until(
          () => s.executeAsync("return window.vekkoShell.invoke('get_window_size');"),
          (answer) => answer.value?.width === size.width,
          "restored window size",
        );
        return s.execute(`
        const seq = window.vekkoApp.sequencer;
        const text = (id) => document.getElementById(id).textContent.trim();
        return {
          project: { bpm: seq.bpm, bars: seq.bars, metronomeOn: seq.metronomeOn, events: seq.recordedEvents },
          dots: document.querySelectorAll(".timeline-note-dot").length,
          inputs: [document.getElementById("bpm-input").value, document.getElementById("bars-select").value, text("metronome-label")],
          theme: [document.documentElement.dataset.theme, document.getElementById("theme-select").value],
          lang: [document.getElementById("lang-select").value, text("play-label"), text("event-count")],
          btnStyle: document.body.dataset.btnStyle,
          zoom: [window.vekkoApp.uiZoom, Math.round((window.innerWidth * 1.2) / 10) * 10],
        };`);
      });
      assert.deepEqual(restored, {
        project: {
          bpm: 132,
          bars: 4,
          metronomeOn: false,
          events: project.events,
        },
        dots: 2,
        inputs: ["132", "4", "OFF"],
        theme: ["dark", "dark"],
        lang: ["en", "Play", "(2 notes)"],
        btnStyle: "icon",
        // The page is 1.2 times larger: its CSS pixels span 1.2 window points.
        zoom: [1.2, size.width],
      });
    },
  );

  test("automation sessions keep nothing by default", TIMEOUT, async () => {
    const env = { XDG_DATA_HOME: home };
    await withProgram(env, (s) => s.execute("localStorage.setItem('vekko-e2e-2', 'x');"));
    const value = await withProgram(env, (s) =>
      s.execute("return localStorage.getItem('vekko-e2e-2');"),
    );
    assert.equal(value, null);
  });
});

test("the page follows the desktop's light or dark setting", TIMEOUT, async () => {
  for (const [theme, dark] of [
    ["Adwaita", false],
    ["Adwaita:dark", true],
  ]) {
    const driver = await startDriver({ GTK_THEME: theme });
    try {
      const session = await driver.newSession();
      await session.waitForPage();
      const matches = await session.execute(
        "return matchMedia('(prefers-color-scheme: dark)').matches;",
      );
      assert.equal(matches, dark, theme);
      await session.close().catch(() => {});
    } finally {
      await driver.stop();
    }
  }
});

test("answers --help and --version without a display, and explains a missing one", TIMEOUT, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = (args) => spawnSync(PROGRAM, args, { env, encoding: "utf8", timeout: 20000 });
  const version = run(["--version"]);
  assert.equal(version.status, 0);
  assert.equal(version.stdout, "Vekko 0.1.5\n");
  const help = run(["--help"]);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /xvfb-run/);
  const bad = run(["--no-such-option"]);
  assert.equal(bad.status, 2);
  const headless = run([]);
  assert.notEqual(headless.status, 0);
  assert.match(headless.stderr, /error while running Vekko application: no graphical display/);
});

// The controller's keyboard, file, export and reset actions and preferences,
// in Chromium with the fake shell answering the dialogs.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { recordedHit, startApp, useBrowser } from "./harness.js";
import { DEFAULT_PADS, STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const READY = "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）";
const env = useBrowser();

const hit = recordedHit;

function start({ project = null, answers = {}, storage = {} } = {}) {
  const entries = { ...storage };
  if (project) {
    entries[STORAGE_KEYS.PROJECT] = JSON.stringify({ version: 1, ...project });
  }
  return startApp(env, { answers, storage: Object.keys(entries).length ? entries : null });
}

const status = (page) => page.textContent("#last-event");
const calls = (page, cmd) =>
  page.evaluate((c) => window.__fakeShell.calls.filter((call) => call.cmd === c), cmd);
const waitStatus = (page, pattern) =>
  page.waitForFunction(
    (source) => new RegExp(source).test(document.getElementById("last-event").textContent),
    pattern.source,
  );
// Focus the page body so no selector or field swallows the keys.
const blur = (page) => page.evaluate(() => document.activeElement?.blur());

describe("keyboard", () => {
  test("Control zoom steps by 0.1, stops at 200 % and returns to 100 %", TIMEOUT, async () => {
    const { page, context } = await start();
    await blur(page);
    await page.keyboard.press("Control+Equal");
    assert.equal(await status(page), "表示倍率: 110%（⌘+ / ⌘- で変更、⌘0 でリセット）");
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press("Control+Equal");
    }
    assert.equal(await page.evaluate(() => window.vekkoApp.uiZoom), 2);
    assert.match(await status(page), /^表示倍率: 200%/);
    const zooms = (await calls(page, "set_webview_zoom")).map((c) => c.args.zoom);
    assert.deepEqual(zooms.slice(0, 3), [1.1, 1.2, 1.3]);
    assert.equal(zooms.at(-1), 2);
    await page.keyboard.press("Control+0");
    assert.equal(await page.evaluate(() => localStorage.getItem("vekko-ui-zoom-v1")), "1");
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Control+Minus");
    }
    assert.equal(await page.evaluate(() => window.vekkoApp.uiZoom), 0.75);
    await context.close();
  });

  test("pad keys play pads, but 'r' records and never plays", TIMEOUT, async () => {
    const pads = DEFAULT_PADS.map((p) => ({ ...p }));
    pads.find((p) => p.id === "pad1").key = "r";
    pads.find((p) => p.id === "pad2").key = "k";
    const { page, context } = await start({ project: { pads } });
    await page.evaluate(() => {
      window.__played = [];
      window.vekkoApp.audio.triggerSynth = (s, v) => window.__played.push([s, v]);
    });
    await blur(page);
    await page.keyboard.press("k");
    await page.keyboard.press("r");
    assert.deepEqual(await page.evaluate(() => window.__played), [[pads[12 + 1].synth, 110]]);
    assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.recordPhase), "countin");
    await page.keyboard.press("Space");
    assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.isPlaying), false);
    await context.close();
  });

  test("Backspace deletes only a selected note; Escape drops the selection", TIMEOUT, async () => {
    const { page, context } = await start({
      project: { events: [hit("pad1", 1), hit("pad1", 3)] },
    });
    const count = () => page.evaluate(() => window.vekkoApp.sequencer.recordedEvents.length);
    await blur(page);
    await page.keyboard.press("Backspace");
    assert.equal(await count(), 2);
    await page.click(".timeline-note-dot >> nth=0");
    await page.keyboard.press("ArrowRight");
    assert.equal(
      await page.evaluate(() => window.vekkoApp.sequencer.recordedEvents[0].beatPos),
      1.25,
    );
    await page.keyboard.press("Escape");
    assert.equal(await status(page), READY);
    await page.keyboard.press("Backspace");
    assert.equal(await count(), 2);
    await page.click(".timeline-note-dot >> nth=0");
    await page.keyboard.press("Backspace");
    assert.equal(await count(), 1);
    assert.equal(await status(page), "選択中のノートを削除しました");
    await page.keyboard.press("Control+z");
    assert.equal(await count(), 2);
    await context.close();
  });
});

describe("files", () => {
  test("saving proposes the tempo and bars, names the project and retitles", TIMEOUT, async () => {
    const { page, context } = await start({
      project: { bpm: 120, bars: 4 },
      answers: { save_text_dialog: { value: "/home/ann/beats/groove.vekko" } },
    });
    await page.click("#save-project");
    await waitStatus(page, /^プロジェクトを保存しました/);
    assert.equal(await status(page), "プロジェクトを保存しました: groove.vekko");
    const [call] = await calls(page, "save_text_dialog");
    assert.equal(call.args.defaultName, "vekko-120bpm-4bars.vekko");
    assert.equal(JSON.parse(call.args.content).bpm, 120);
    assert.equal(await page.title(), "Vekko v0.1.5 — groove.vekko");
    const stored = await page.evaluate(
      (k) => JSON.parse(localStorage.getItem(k)),
      STORAGE_KEYS.PROJECT,
    );
    assert.equal(stored.projectName, "groove.vekko");
    await context.close();
  });

  test(
    "exports: nothing recorded opens no dialog; each format's cancel",
    { timeout: 90000 },
    async () => {
      const { page, context } = await start();
      const labels = { wav: "WAV", aac: "AAC (M4A)", mp3: "MP3" };
      for (const [format, label] of Object.entries(labels)) {
        await page.click(`#export-${format}`);
        assert.equal(await status(page), `先に録音してから ${label} を書き出してください`);
      }
      assert.deepEqual(
        await page.evaluate(() =>
          window.__fakeShell.calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith("set_live_")),
        ),
        ["refresh_midi_inputs"],
        "only the rescan (and the live voices' settings)",
      );

      await page.evaluate(() =>
        window.vekkoApp.sequencer.recordedEvents.push({
          beatPos: 0,
          padId: "pad1",
          synth: "kick",
          label: "K",
          color: "#fff",
          vel: 100,
        }),
      );
      const commands = {
        wav: "save_binary_dialog",
        aac: "export_aac_dialog",
        mp3: "export_mp3_dialog",
      };
      for (const [format, label] of Object.entries(labels)) {
        await page.click(`#export-${format}`);
        await waitStatus(
          page,
          new RegExp(`^${label.replace(/[()]/g, "\\$&")} 書き出しをキャンセルしました$`),
        );
        const [call] = await calls(page, commands[format]);
        const ext = format === "aac" ? "m4a" : format;
        assert.equal(call.args.defaultName, `vekko-100bpm-2bars.${ext}`);
      }
      await context.close();
    },
  );

  test("a file that is not JSON is refused and the project kept", TIMEOUT, async () => {
    const { page, context } = await start({
      project: { bpm: 90, events: [hit("pad1", 1)] },
      answers: { open_text_dialog: { value: "{ not json" } },
    });
    await page.click("#open-project");
    await waitStatus(page, /^読み込みエラー: /);
    const message = await page.evaluate(() => {
      try {
        JSON.parse("{ not json");
      } catch (err) {
        return err.message;
      }
      return "";
    });
    assert.equal(await status(page), `読み込みエラー: ${message}`);
    assert.deepEqual(
      await page.evaluate(() => [
        window.vekkoApp.sequencer.bpm,
        window.vekkoApp.sequencer.recordedEvents.length,
      ]),
      [90, 1],
    );
    await context.close();
  });

  test("opening replaces the loop, clears history and keeps playing", TIMEOUT, async () => {
    const doc = {
      version: 1,
      projectName: "Opened",
      bpm: 130,
      bars: 4,
      events: [hit("pad2", 2), hit("pad3", 6)],
    };
    const { page, context } = await start({
      project: { events: [hit("pad1", 1)] },
      answers: { open_text_dialog: { value: JSON.stringify(doc) } },
    });
    await page.evaluate(() => {
      const app = window.vekkoApp;
      app.sequencer.clearEvents(true); // one undo step
      app.sequencer.start(false);
    });
    await page.click("#open-project");
    await waitStatus(page, /^プロジェクトを読み込みました/);
    assert.equal(await status(page), "プロジェクトを読み込みました（BPM 130 / 4小節 / 2音）");
    const state = await page.evaluate(() => ({
      playing: window.vekkoApp.sequencer.isPlaying,
      undo: !document.getElementById("undo-btn").disabled,
      dots: document.querySelectorAll(".timeline-note-dot").length,
      title: document.title,
    }));
    assert.deepEqual(state, {
      playing: true,
      undo: false,
      dots: 2,
      title: "Vekko v0.1.5 — Opened",
    });
    await page.evaluate(() => window.vekkoApp.sequencer.stop());
    await context.close();
  });
});

describe("reset and preferences", () => {
  test("reset while playing keeps the loop running, empty, at the defaults", TIMEOUT, async () => {
    const { page, context } = await start({
      project: { bpm: 150, bars: 4, events: [hit("pad1", 1)] },
      storage: { [STORAGE_KEYS.PREF_ORDER]: JSON.stringify(["theme", "btnStyle"]) },
    });
    const order = () =>
      page.$$eval("#top-settings-drawer .pref-item", (els) => els.map((el) => el.dataset.prefId));
    assert.deepEqual(await order(), ["lang", "recOffset", "reset", "theme", "btnStyle"]);
    await page.evaluate(() => {
      window.vekkoApp.i18n.setCustomLabel("transport.play", "Go");
      window.vekkoApp.applyUiLanguage();
      window.vekkoApp.sequencer.start(false);
    });
    await page.click("#top-drawer-handle");
    await page.click("#reset-map");
    assert.equal(await status(page), "プロジェクトとパッド設定を初期化しました");
    const state = await page.evaluate(() => {
      const app = window.vekkoApp;
      return {
        playing: app.sequencer.isPlaying,
        bpm: app.sequencer.bpm,
        bars: app.sequencer.bars,
        events: app.sequencer.recordedEvents.length,
        stored: localStorage.getItem("vekko-project-v1"),
        order: localStorage.getItem("vekko-pref-order-v1"),
        stop: document.getElementById("play-label").textContent,
        title: document.title,
      };
    });
    const stopText = await page.evaluate(() => window.vekkoApp.i18n.t("transport.stop"));
    assert.deepEqual(state, {
      playing: true,
      bpm: 100,
      bars: 2,
      events: 0,
      stored: null,
      order: null,
      stop: stopText,
      title: "Vekko v0.1.5 — 無題プロジェクト",
    });
    assert.deepEqual(await order(), ["btnStyle", "lang", "theme", "recOffset", "reset"]);
    assert.equal(
      (await page.evaluate(() => window.vekkoApp.i18n.t("transport.play"))) === "Go",
      false,
    );
    await page.evaluate(() => window.vekkoApp.sequencer.stop());
    await context.close();
  });

  test("a relabel is cut to 24 characters and a blank one restores", TIMEOUT, async () => {
    const { page, context } = await start();
    const label = () => page.textContent("#save-project [data-i18n]");
    const original = await label();
    await page.click("#save-project", { button: "right" });
    await page.fill("#rename-input", "x".repeat(30));
    await page.click("#rename-save-btn");
    assert.equal(await label(), "x".repeat(24));
    await page.click("#save-project", { button: "right" });
    assert.equal(await page.inputValue("#rename-input"), "x".repeat(24));
    await page.fill("#rename-input", "   ");
    await page.press("#rename-input", "Enter");
    assert.equal(await label(), original);
    await context.close();
  });

  test("button style and drawer order persist across a restart", TIMEOUT, async () => {
    const { page, context } = await start();
    await page.click("#top-drawer-handle");
    await page.selectOption("#btn-style-select", "both");
    assert.equal(await page.getAttribute("body", "data-btn-style"), "both");
    await page.evaluate(() =>
      window.vekkoApp.bus.emit("prefs-order", {
        order: ["lang", "btnStyle", "theme", "recOffset", "reset"],
      }),
    );
    await page.reload();
    await page.evaluate(() => window.vekkoApp.ready);
    assert.equal(await page.getAttribute("body", "data-btn-style"), "both");
    assert.deepEqual(
      await page.$$eval("#top-settings-drawer .pref-item", (els) =>
        els.map((el) => el.dataset.prefId),
      ),
      ["lang", "btnStyle", "theme", "recOffset", "reset"],
    );
    await context.close();
  });
});

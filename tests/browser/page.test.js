// The page in Chromium: its markup as shipped, its layout in both themes and
// at a narrow width, and running with and without the shell's bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

// The shipped markup, parsed without running it: [id, label key, tooltip].
const KEYED_BUTTONS = [
  ["reset-map", "toolbar.reset", "初期化（右クリックで名称変更）"],
  ["refresh-midi", "toolbar.rescan", "再スキャン（右クリックで名称変更）"],
  ["toggle-learn", "toolbar.learnMode", "割当モード（右クリックで名称変更）"],
  ["save-project", "toolbar.save", "保存（右クリックで名称変更）"],
  ["open-project", "toolbar.open", "開く（右クリックで名称変更）"],
  ["export-wav", "toolbar.exportWav", "WAV書出（右クリックで名称変更）"],
  ["export-aac", "toolbar.exportAac", "AAC (M4A) 書き出し（macOS 標準 / 右クリックで名称変更）"],
  ["export-mp3", "toolbar.exportMp3", "MP3 書き出し（要 ffmpeg / 右クリックで名称変更）"],
  ["export-midi", "toolbar.exportMidi", "MIDI 書き出し（DAW 用 / 右クリックで名称変更）"],
  ["play-toggle", "transport.play", "再生 / 停止 (Space)"],
  ["rec-toggle", "transport.rec", "カウントイン録音 (R)"],
  [
    "capture-btn",
    "transport.capture",
    "直前の 1 ループ分の演奏を録音に取り込む (Ctrl+K) / Capture the last pass you played (Ctrl+K)",
  ],
  [
    "calibrate-btn",
    null,
    "クリックに合わせて 16 回叩いて補正を測定 / Tap along with 16 clicks to measure the offset",
  ],
  ["metronome-toggle", null, "メトロノーム ON / OFF"],
  ["apply-kit-btn", "sections.applyKit", "選択中キットの音色を Pad 1 から順に一括割当"],
  ["undo-btn", "timeline.undo", "元に戻す (⌘Z)"],
  ["redo-btn", "timeline.redo", "やり直す (⌘⇧Z)"],
  ["auto-quantize-toggle", null, "録音時にリアルタイムで選択グリッドへ自動スナップ"],
  ["quantize-btn", "timeline.quantize", "録音済みノートを選択グリッドに揃える"],
  ["clear-btn", "timeline.clear", "クリア（右クリックで名称変更）"],
  ["rename-save-btn", "rename.save", null],
  ["rename-reset-btn", "rename.reset", null],
  ["rename-cancel-btn", "rename.cancel", null],
  ["palette-drawer-handle", null, "音色パレットを開閉"],
  ["about-btn", null, "Vekko について・バージョン確認"],
];

const OTHER_TOOLTIPS = [
  ["top-drawer-handle", "環境設定パネルを開閉"],
  ["btn-style-select", "ボタン表示形式"],
  ["lang-select", "Language / 言語"],
  ["theme-select", "配色テーマ"],
  [
    "rec-offset-input",
    "録音の補正（ms、+ で早めに記録）/ Recording offset (ms; + stores hits earlier)",
  ],
  ["kit-select", "音色キット切替"],
  ["timeline-zoom-select", "タイムライン横ズーム"],
  ["quantize-grid-select", "クオンタイズグリッド"],
  [
    "master-vol-ctrl",
    "Master 音量（上下ドラッグ / ホイールで調整、ダブルクリックで 85% リセット）",
  ],
  ["lcd-spectrum", "リアルタイム周波数スペクトラム（低音 → 高音）"],
  ["vu-meter", "リアルタイム出力レベル"],
  ["timeline-resizer", "上下にドラッグしてタイムラインの高さを調整（ダブルクリックでリセット）"],
  ["site-link", "Vekko 公式ページ・投げ銭案内を開く"],
];

const INITIAL_TEXTS = [
  ["midi-status", "MIDI: 確認中..."],
  ["metronome-label", "ON"],
  ["lcd-state", "READY"],
  ["bar-counter", "Bar 1 / 2"],
  ["master-volume-val", "85%"],
  ["event-count", "(0 音)"],
  ["auto-quantize-label", "自動クオンタイズ: OFF"],
  ["about-btn", "About"],
  ["about-modal-title", "Vekko"],
  ["about-close-btn", "閉じる"],
  ["about-open-site-btn", "公式ページを開く"],
  ["about-open-support-btn", "応援・投げ銭案内を開く"],
  ["check-version-btn", "今すぐ確認"],
  ["version-check-status", "未確認"],
  ["open-update-page-btn", "ダウンロードページを開く"],
];

const OPTIONS = [
  ["btn-style-select", ["text", "icon", "both"], "text"],
  ["lang-select", ["ja", "en"], "ja"],
  ["theme-select", ["system", "light", "dark"], "system"],
  ["bars-select", ["1", "2", "4"], "2"],
  ["timeline-zoom-select", ["0.5", "0.75", "1", "2", "4"], "1"],
  ["quantize-grid-select", ["1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32"], "1/16"],
];

test("the markup carries every element, key, tooltip and first text", TIMEOUT, async () => {
  const { page, context } = await openPage(env.browser, env.url, { pagePath: "/__blank.html" });
  const found = await page.evaluate(
    async ({ keyed, tooltips, texts, options }) => {
      const html = await (await fetch("/index.html")).text();
      const doc = new DOMParser().parseFromString(html, "text/html");
      const byId = (id) => doc.getElementById(id);
      const keyOf = (el) =>
        el.querySelector("[data-i18n]")?.getAttribute("data-i18n") ?? el.getAttribute("data-i18n");
      const scripts = doc.querySelectorAll("script");
      return {
        frame: {
          lang: doc.documentElement.lang,
          title: doc.title,
          btnStyle: doc.body.dataset.btnStyle,
          lastIsApp:
            doc.body.lastElementChild === scripts[scripts.length - 1] &&
            scripts[scripts.length - 1].type === "module" &&
            scripts[scripts.length - 1].getAttribute("src") === "./js/app.js",
          sheet: doc.querySelector('link[rel="stylesheet"]')?.getAttribute("href"),
        },
        keyed: keyed.map(([id]) => {
          const el = byId(id);
          return el ? [id, keyOf(el), el.getAttribute("title")] : [id, "missing"];
        }),
        tooltips: tooltips.map(([id]) => [id, byId(id)?.getAttribute("title") ?? "missing"]),
        texts: texts.map(([id]) => [id, byId(id)?.textContent.trim() ?? "missing"]),
        options: options.map(([id]) => {
          const select = byId(id);
          return [id, [...select.options].map((o) => o.value), select.value];
        }),
        prefs: [...doc.querySelectorAll("#top-settings-drawer .pref-item")].map((el) => [
          el.dataset.prefId,
          el.title,
        ]),
        beats: [...doc.querySelectorAll("#beat-dots .beat-dot")].map((el) => [
          el.dataset.beat,
          el.textContent,
        ]),
        lcd: [...byId("lcd-monitor").children].map((el) => el.id || el.textContent),
        workspace: [...byId("workspace").children].map((el) => el.id || el.className),
        closed: ["top-settings-drawer", "sound-drawer", "rename-modal-backdrop"].map((id) =>
          byId(id).getAttribute("aria-hidden"),
        ),
        handles: ["top-drawer-handle", "palette-drawer-handle"].map((id) =>
          byId(id).getAttribute("aria-expanded"),
        ),
        disabled: ["undo-btn", "redo-btn", "capture-btn"].map((id) =>
          byId(id).hasAttribute("disabled"),
        ),
        bpm: ["type", "min", "max", "step", "value"].map((a) => byId("bpm-input").getAttribute(a)),
        rename: [
          byId("rename-input").getAttribute("maxlength"),
          byId("rename-input").getAttribute("data-i18n-placeholder"),
        ],
        metronomeActive: byId("metronome-toggle").classList.contains("active-mode"),
        updateHidden: byId("version-update-action").hidden,
        timeline: [
          byId("timeline-canvas").contains(byId("timeline-scroll-inner")),
          byId("timeline-grid-lines").parentElement.className,
          byId("timeline-playhead").parentElement.className,
          byId("timeline-rows").parentElement.id,
        ],
        // Every line icon of the toolbar and timeline is optional; the
        // transport's buttons always show theirs.
        iconless: [...doc.querySelectorAll(".toolbar button, .timeline-actions button")]
          .filter((b) => !b.querySelector("svg.btn-icon-opt"))
          .map((b) => b.id),
        alwaysIcons: [...doc.querySelectorAll(".btn-icon-always")].map(
          (svg) => svg.closest("button").id,
        ),
      };
    },
    { keyed: KEYED_BUTTONS, tooltips: OTHER_TOOLTIPS, texts: INITIAL_TEXTS, options: OPTIONS },
  );
  assert.deepEqual(found.frame, {
    lang: "ja",
    title: "Vekko",
    btnStyle: "text",
    lastIsApp: true,
    sheet: "./styles.css",
  });
  assert.deepEqual(found.keyed, KEYED_BUTTONS);
  assert.deepEqual(found.tooltips, OTHER_TOOLTIPS);
  assert.deepEqual(found.texts, INITIAL_TEXTS);
  assert.deepEqual(found.options, OPTIONS);
  assert.deepEqual(found.prefs, [
    ["btnStyle", "左右ドラッグで並び替え可能"],
    ["lang", "左右ドラッグで並び替え可能"],
    ["theme", "左右ドラッグで並び替え可能"],
    ["recOffset", "左右ドラッグで並び替え可能"],
    ["reset", "左右ドラッグで並び替え可能"],
  ]);
  assert.deepEqual(found.beats, [
    ["0", "1"],
    ["1", "2"],
    ["2", "3"],
    ["3", "4"],
  ]);
  assert.deepEqual(found.lcd, [
    "lcd-timing",
    "Vekko",
    "lcd-state",
    "bar-counter",
    "master-vol-ctrl",
    "beat-dots",
    "lcd-spectrum",
    "vu-meter",
  ]);
  assert.deepEqual(found.workspace, [
    "sound-drawer",
    "palette-drawer-handle",
    "sidebar",
    "pads-grid",
  ]);
  assert.deepEqual(found.closed, ["true", "true", "true"]);
  assert.deepEqual(found.handles, ["false", "false"]);
  assert.deepEqual(found.disabled, [true, true, true]);
  assert.deepEqual(found.bpm, ["number", "40", "240", "1", "100"]);
  assert.deepEqual(found.rename, ["24", "rename.placeholder"]);
  assert.equal(found.metronomeActive, true);
  assert.equal(found.updateHidden, true);
  assert.deepEqual(found.timeline, [
    true,
    "timeline-track-area",
    "timeline-track-area",
    "timeline-scroll-inner",
  ]);
  assert.deepEqual(found.iconless, []);
  assert.deepEqual(found.alwaysIcons, [
    "play-toggle",
    "rec-toggle",
    "capture-btn",
    "metronome-toggle",
  ]);
  await context.close();
});

// Geometry of the drawn page at a given width, after start-up.
async function measure(page, width) {
  await page.setViewportSize({ width, height: 850 });
  return page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const pads = [...document.querySelectorAll(".pad-btn")].map(rect);
    const knobs = [...document.querySelectorAll(".knob-card")].map(rect);
    const grid = rect(document.getElementById("pads-grid"));
    const sidebar = rect(document.querySelector(".sidebar"));
    const main = rect(document.getElementById("workspace"));
    const footer = rect(document.querySelector(".app-footer"));
    const distinct = (values) => new Set(values.map((v) => Math.round(v))).size;
    return {
      gridWidth: grid.width,
      gridCentreOffset: grid.left + grid.width / 2 - (main.left + main.width / 2),
      padsSquare: pads.every((r) => Math.abs(r.width - r.height) < 1),
      padColumns: distinct(pads.map((r) => r.left)),
      knobColumns: distinct(knobs.map((r) => r.left)),
      knobRows: distinct(knobs.map((r) => r.top)),
      sidebarLeftOfGrid: sidebar.right <= grid.left,
      sidebarAboveGrid: sidebar.bottom <= grid.top,
      footerAtBottom: Math.abs(footer.bottom - window.innerHeight) < 1,
    };
  });
}

test("the workspace is a row at 940 px and stacks below 780 px", TIMEOUT, async () => {
  const { page, context } = await openPage(env.browser, env.url);
  await page.evaluate(() => window.vekkoApp.ready);
  const wide = await measure(page, 940);
  assert.equal(wide.gridWidth, 460);
  assert.deepEqual(
    [wide.padsSquare, wide.padColumns, wide.knobColumns, wide.knobRows],
    [true, 4, 2, 3],
  );
  assert.deepEqual([wide.sidebarLeftOfGrid, wide.footerAtBottom], [true, true]);

  const narrow = await measure(page, 760);
  assert.ok(narrow.gridWidth <= 496, `grid ${narrow.gridWidth} px`);
  assert.ok(Math.abs(narrow.gridCentreOffset) < 1, "grid centred");
  assert.deepEqual([narrow.padsSquare, narrow.padColumns], [true, 4]);
  assert.deepEqual([narrow.sidebarAboveGrid, narrow.footerAtBottom], [true, true]);

  // The open palette spans the stacked workspace, at most 180 px high.
  await page.click("#palette-drawer-handle");
  const drawer = await page.evaluate(() => {
    const r = document.getElementById("sound-drawer").getBoundingClientRect();
    const w = document.getElementById("workspace").getBoundingClientRect();
    return { width: r.width, workspace: w.width, height: r.height };
  });
  assert.ok(Math.abs(drawer.width - drawer.workspace) < 1, JSON.stringify(drawer));
  assert.ok(drawer.height <= 180, JSON.stringify(drawer));
  await context.close();
});

test("the dark theme swaps the palette but not the LCD monitor", TIMEOUT, async () => {
  const { page, context } = await openPage(env.browser, env.url);
  await page.evaluate(() => window.vekkoApp.ready);
  const colours = () =>
    page.evaluate(() => {
      const style = (el, prop) => getComputedStyle(el).getPropertyValue(prop).trim();
      const root = document.documentElement;
      return {
        bg: style(root, "--bg"),
        accent: style(root, "--accent"),
        body: style(document.body, "background-color"),
        lcd: style(document.getElementById("lcd-monitor"), "background-image"),
      };
    });
  const light = await colours();
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  // The page fades between palettes.
  await page.waitForFunction(
    () => getComputedStyle(document.body).backgroundColor === "rgb(27, 30, 35)",
  );
  const dark = await colours();
  assert.deepEqual([light.bg, light.accent], ["#e4dfd6", "#c97b28"]);
  assert.deepEqual([dark.bg, dark.accent], ["#1b1e23", "#df9444"]);
  assert.equal(dark.lcd, light.lcd);
  await context.close();
});

test("loads every module and sets the window title through the bridge", TIMEOUT, async () => {
  const { page, context, errors } = await openPage(env.browser, env.url);
  await page.evaluate(() => window.vekkoApp.ready);
  const modules = [
    "app",
    "audio-engine",
    "sequencer",
    "constants",
    "project-store",
    "i18n",
    "midi-manager",
    "about-dialog",
  ];
  const failed = await page.evaluate(async (names) => {
    const bad = [];
    for (const name of names) {
      await import(`./js/${name}.js`).catch((err) => bad.push(`${name}: ${err}`));
    }
    return bad;
  }, modules);
  assert.deepEqual(failed, []);
  const titles = await page.evaluate(() => window.__fakeShell.titles);
  assert.equal(titles.at(-1), "Vekko v0.1.5 — 無題プロジェクト");
  assert.equal(await page.title(), titles.at(-1));
  assert.deepEqual(errors, []);
  await context.close();
});

test("runs without the shell: pads play and changes autosave", TIMEOUT, async () => {
  const { page, context, errors } = await openPage(env.browser, env.url, { bridge: false });
  await page.evaluate(() => window.vekkoApp.ready);
  assert.equal(await page.evaluate(() => typeof window.vekkoShell), "undefined");
  assert.equal(await page.title(), "Vekko v0.1.5 — 無題プロジェクト");
  await page.click('[data-pad-id="pad1"]');
  assert.equal(await page.textContent("#audio-state"), "Audio: Ready");
  await page.click("#palette-drawer-handle");
  await page.selectOption("#kit-select", "lofi");
  await page.click("#apply-kit-btn");
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vekko-project-v1")));
  assert.equal(stored.pads.find((p) => p.id === "pad1").synth, "lofi:kick");
  assert.deepEqual(errors, []);
  await context.close();
});

// The window-wide key handler in Chromium on a small fixture page: each rule
// in its order, the requests it sends up and where it suppresses the browser's
// own action. Layout-specific presses are synthetic events with the key and
// physical code a keyboard of that layout reports.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();
let page;

const REQUESTS = [
  "undo",
  "redo",
  "capture",
  "zoom-in",
  "zoom-out",
  "zoom-reset",
  "nudge",
  "delete-selection",
  "deselect",
  "transport-play",
  "transport-record",
  "pad-key",
];

async function mountInPage(requests) {
  document.body.innerHTML = `
    <button id="btn">play</button>
    <input id="text" type="text" /><input id="num" type="number" />
    <input id="check" type="checkbox" />
    <select id="sel"><option>1</option><option>2</option></select>
    <textarea id="area"></textarea>
    <div id="editable" contenteditable="true">x</div>
    <div style="height: 5000px"></div>`;
  const { EventBus } = await import("./js/event-bus.js");
  const { KeyboardShortcuts } = await import("./js/keyboard-shortcuts.js");
  const bus = new EventBus();
  window.__log = [];
  for (const name of requests) {
    bus.on(name, (detail) => window.__log.push([name, detail]));
  }
  window.__clicks = 0;
  document.getElementById("btn").addEventListener("click", () => window.__clicks++);
  window.__ctx = { dialogOpen: false, hasSelection: false, pads: [] };
  window.__listeners = new AbortController();
  const keys = new KeyboardShortcuts(
    { target: window },
    bus,
    window.__listeners.signal,
    () => window.__ctx,
  );
  keys.bind();
}

before(async () => {
  await env.ready;
  ({ page } = await openPage(env.browser, env.url, { pagePath: "/__blank.html", bridge: false }));
  await page.evaluate(mountInPage, REQUESTS);
});

// Dispatches one keydown at the focused element (or the body) and answers the
// requests sent and whether the browser's action was suppressed.
function pressInPage({ ctx, focus, init }) {
  window.__ctx = { dialogOpen: false, hasSelection: false, pads: [], ...ctx };
  window.__log.length = 0;
  document.activeElement?.blur();
  const el = focus ? document.querySelector(focus) : document.body;
  el.focus();
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(event);
  return { sent: window.__log.slice(), prevented: event.defaultPrevented };
}

// case: [name, keydown fields, expected requests, prevented, context, focus]
async function runTable(cases) {
  for (const [name, init, sent, prevented, ctx = {}, focus = null] of cases) {
    const got = await page.evaluate(pressInPage, { ctx, focus, init });
    assert.deepEqual(got, { sent, prevented }, name);
  }
}

const ctrl = (key, code, extra = {}) => ({ key, code, ctrlKey: true, ...extra });
const SPACE = { key: " ", code: "Space" };
const SELECTED = { hasSelection: true };

describe("rules that stop the handler", () => {
  test("an open dialog blocks every shortcut", TIMEOUT, async () => {
    const open = { dialogOpen: true, hasSelection: true, pads: [{ id: "pad1", key: "a" }] };
    await runTable([
      ["Ctrl+Z", ctrl("z", "KeyZ"), [], false, open],
      ["Ctrl+=", ctrl("=", "Equal"), [], false, open],
      ["Backspace", { key: "Backspace", code: "Backspace" }, [], false, open],
      ["Escape", { key: "Escape", code: "Escape" }, [], false, open],
      ["Space", SPACE, [], false, open],
      ["R", { key: "r", code: "KeyR" }, [], false, open],
      ["pad key", { key: "a", code: "KeyA" }, [], false, open],
    ]);
  });

  test(
    "a focused text field, selector or text area blocks; a checkbox does not",
    TIMEOUT,
    async () => {
      const ctx = { hasSelection: true, pads: [{ id: "pad1", key: "a" }] };
      for (const focus of ["#text", "#num", "#sel", "#area", "#editable"]) {
        await runTable([
          [`${focus} Ctrl+Z`, ctrl("z", "KeyZ"), [], false, ctx, focus],
          [`${focus} Space`, SPACE, [], false, ctx, focus],
          [`${focus} r`, { key: "r", code: "KeyR" }, [], false, ctx, focus],
          [`${focus} ←`, { key: "ArrowLeft", code: "ArrowLeft" }, [], false, ctx, focus],
          [`${focus} pad key`, { key: "a", code: "KeyA" }, [], false, ctx, focus],
        ]);
      }
      await runTable([
        ["checkbox Space", SPACE, [["transport-play", {}]], true, ctx, "#check"],
        ["button Ctrl+Z", ctrl("z", "KeyZ"), [["undo", {}]], true, ctx, "#btn"],
      ]);
    },
  );
});

describe("Command and Control combinations", () => {
  test("undo and redo on any layout, letters without case", TIMEOUT, async () => {
    await runTable([
      ["Ctrl+z", ctrl("z", "KeyZ"), [["undo", {}]], true],
      ["Ctrl+Z with Caps Lock", ctrl("Z", "KeyZ"), [["undo", {}]], true],
      ["Meta+z", { key: "z", code: "KeyZ", metaKey: true }, [["undo", {}]], true],
      ["Ctrl+Shift+Z", ctrl("Z", "KeyZ", { shiftKey: true }), [["redo", {}]], true],
      ["Ctrl+Shift+z", ctrl("z", "KeyZ", { shiftKey: true }), [["redo", {}]], true],
      ["Ctrl+y", ctrl("y", "KeyY"), [["redo", {}]], true],
      ["Ctrl+Y", ctrl("Y", "KeyY", { shiftKey: true }), [["redo", {}]], true],
      ["Russian: Ctrl+я on KeyZ", ctrl("я", "KeyZ"), [["undo", {}]], true],
      ["Russian: Ctrl+Shift+Я", ctrl("Я", "KeyZ", { shiftKey: true }), [["redo", {}]], true],
      ["Russian: Ctrl+н on KeyY", ctrl("н", "KeyY"), [["redo", {}]], true],
      ["German: printed Z on KeyY undoes", ctrl("z", "KeyY"), [["undo", {}]], true],
      ["French: printed W on KeyZ", ctrl("w", "KeyZ"), [], false],
      ["held Ctrl+Z repeats", ctrl("z", "KeyZ", { repeat: true }), [["undo", {}]], true],
    ]);
  });

  test(
    "Control+K captures on any layout, once while held, whatever pad has K",
    TIMEOUT,
    async () => {
      const padOnK = { pads: [{ id: "pad1", key: "k" }] };
      const capture = [["capture", {}]];
      await runTable([
        ["Ctrl+k", ctrl("k", "KeyK"), capture, true, padOnK],
        ["Ctrl+K with Caps Lock", ctrl("K", "KeyK"), capture, true, padOnK],
        ["Meta+k", { key: "k", code: "KeyK", metaKey: true }, capture, true, padOnK],
        ["Russian: Ctrl+л on KeyK", ctrl("л", "KeyK"), capture, true],
        ["held Ctrl+K: once", ctrl("k", "KeyK", { repeat: true }), [], true, padOnK],
        ["Ctrl+Shift+K is not it", ctrl("K", "KeyK", { shiftKey: true }), [], false, padOnK],
        ["Ctrl+Alt+K is not it", ctrl("k", "KeyK", { altKey: true }), [], false, padOnK],
        ["in a number field", ctrl("k", "KeyK"), [], false, padOnK, "#num"],
      ]);
    },
  );

  test("zoom by printed key first, then by physical key", TIMEOUT, async () => {
    await runTable([
      ["Ctrl+=", ctrl("=", "Equal"), [["zoom-in", {}]], true],
      ["Ctrl+Shift++", ctrl("+", "Equal", { shiftKey: true }), [["zoom-in", {}]], true],
      ["numpad +", ctrl("+", "NumpadAdd"), [["zoom-in", {}]], true],
      ["Japanese ; key", ctrl(";", "Semicolon"), [["zoom-in", {}]], true],
      ["Japanese ^ key", ctrl("^", "Equal"), [["zoom-in", {}]], true],
      ["German + key", ctrl("+", "BracketRight"), [["zoom-in", {}]], true],
      ["Dvorak ; on KeyZ", ctrl(";", "KeyZ"), [["zoom-in", {}]], true],
      ["Ctrl+-", ctrl("-", "Minus"), [["zoom-out", {}]], true],
      ["numpad -", ctrl("-", "NumpadSubtract"), [["zoom-out", {}]], true],
      ["German - key", ctrl("-", "Slash"), [["zoom-out", {}]], true],
      ["German ß on Minus", ctrl("ß", "Minus"), [["zoom-out", {}]], true],
      ["printed - on Equal", ctrl("-", "Equal"), [["zoom-out", {}]], true],
      ["Ctrl+0", ctrl("0", "Digit0"), [["zoom-reset", {}]], true],
      ["numpad 0", ctrl("0", "Numpad0"), [["zoom-reset", {}]], true],
      ["French à on Digit0", ctrl("à", "Digit0"), [["zoom-reset", {}]], true],
    ]);
  });

  test("other combinations are left to the web view and the shell", TIMEOUT, async () => {
    const ctx = { hasSelection: true, pads: [{ id: "pad1", key: "s" }] };
    await runTable([
      ["Ctrl+S", ctrl("s", "KeyS"), [], false, ctx],
      ["Ctrl+R", ctrl("r", "KeyR"), [], false, ctx],
      ["Ctrl+Space", ctrl(" ", "Space"), [], false, ctx],
      ["Ctrl+←", ctrl("ArrowLeft", "ArrowLeft"), [], false, ctx],
      ["Ctrl+Backspace", ctrl("Backspace", "Backspace"), [], false, ctx],
      ["Control alone", ctrl("Control", "ControlLeft"), [], false, ctx],
    ]);
  });
});

describe("the selected note", () => {
  test("arrows, delete and escape act and repeat only with a selection", TIMEOUT, async () => {
    const left = { key: "ArrowLeft", code: "ArrowLeft" };
    const right = { key: "ArrowRight", code: "ArrowRight" };
    const nudge = (direction, fine) => [["nudge", { direction, fine }]];
    await runTable([
      ["←", left, nudge(-1, false), true, SELECTED],
      ["→", right, nudge(1, false), true, SELECTED],
      ["Alt+←", { ...left, altKey: true }, nudge(-1, true), true, SELECTED],
      ["Alt+→ held", { ...right, altKey: true, repeat: true }, nudge(1, true), true, SELECTED],
      ["→ held", { ...right, repeat: true }, nudge(1, false), true, SELECTED],
      ["Backspace", { key: "Backspace" }, [["delete-selection", {}]], true, SELECTED],
      ["Delete", { key: "Delete" }, [["delete-selection", {}]], true, SELECTED],
      ["Escape", { key: "Escape" }, [["deselect", {}]], true, SELECTED],
      ["Space still plays", SPACE, [["transport-play", {}]], true, SELECTED],
      ["no selection: ←", left, [], false],
      ["no selection: Backspace", { key: "Backspace" }, [], false],
      ["no selection: Delete", { key: "Delete" }, [], false],
      ["no selection: Escape", { key: "Escape" }, [], false],
    ]);
  });
});

describe("transport and pad keys", () => {
  test("Space, R and pad keys; repeats ignored", TIMEOUT, async () => {
    const pads = {
      pads: [
        { id: "pad1", key: "r" },
        { id: "pad2", key: " " },
        { id: "pad3" },
        { id: "pad4", key: "a" },
        { id: "pad5", key: "a" },
        { id: "pad6", key: "1" },
      ],
    };
    const padKey = (padId) => [["pad-key", { padId, velocity: 110 }]];
    await runTable([
      ["Space", SPACE, [["transport-play", {}]], true, pads],
      ["Shift+Space", { ...SPACE, shiftKey: true }, [["transport-play", {}]], true, pads],
      ["held Space", { ...SPACE, repeat: true }, [], true, pads],
      ["r records, never pad1", { key: "r", code: "KeyR" }, [["transport-record", {}]], true, pads],
      ["R records", { key: "R", code: "KeyR", shiftKey: true }, [["transport-record", {}]], true],
      ["held R", { key: "r", code: "KeyR", repeat: true }, [], false, pads],
      ["a space off the Space key: never pad2", { key: " ", code: "" }, [], false, pads],
      ["first pad in grid order", { key: "a", code: "KeyA" }, padKey("pad4"), false, pads],
      [
        "upper case matches",
        { key: "A", code: "KeyA", shiftKey: true },
        padKey("pad4"),
        false,
        pads,
      ],
      ["digit", { key: "1", code: "Digit1" }, padKey("pad6"), false, pads],
      ["held pad key", { key: "a", code: "KeyA", repeat: true }, [], false, pads],
      ["no pad has the key", { key: "x", code: "KeyX" }, [], false, pads],
      [
        "default pads carry no key",
        { key: "a", code: "KeyA" },
        [],
        false,
        { pads: [{ id: "pad1" }] },
      ],
    ]);
  });
});

describe("real key presses", () => {
  const state = () =>
    page.evaluate(() => ({
      sent: window.__log.map(([name]) => name),
      clicks: window.__clicks,
      scrollY: Math.round(window.scrollY),
    }));
  const reset = (focus) =>
    page.evaluate((selector) => {
      window.__ctx = { dialogOpen: false, hasSelection: false, pads: [] };
      window.__log.length = 0;
      window.__clicks = 0;
      window.scrollTo(0, 0);
      document.activeElement?.blur();
      if (selector) {
        document.querySelector(selector).focus();
      }
    }, focus);

  test("Space neither scrolls nor presses a focused button, held or not", TIMEOUT, async () => {
    await reset(null);
    await page.keyboard.press("Space");
    assert.deepEqual(await state(), { sent: ["transport-play"], clicks: 0, scrollY: 0 });
    await reset("#btn");
    await page.keyboard.down("Space");
    await page.keyboard.down("Space"); // auto-repeat
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    assert.deepEqual(await state(), { sent: ["transport-play"], clicks: 0, scrollY: 0 });
  });

  test("typed keys reach a focused field untouched", TIMEOUT, async () => {
    await reset("#text");
    await page.keyboard.type("r a");
    await page.keyboard.press("Control+z");
    const value = await page.evaluate(() => document.getElementById("text").value);
    assert.deepEqual(await state(), { sent: [], clicks: 0, scrollY: 0 });
    assert.notEqual(value, "r a"); // the field's own undo ran
    await reset(null);
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+Shift+z");
    await page.keyboard.press("r");
    assert.deepEqual((await state()).sent, ["undo", "redo", "transport-record"]);
  });

  test("the handler goes with its signal", TIMEOUT, async () => {
    await reset(null);
    await page.evaluate(() => window.__listeners.abort());
    await page.keyboard.press("Space");
    await page.keyboard.press("Control+z");
    assert.deepEqual((await state()).sent, []);
  });
});

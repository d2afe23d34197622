// Relabelling buttons by a secondary click, over the shipped markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.js";
import { clearEvents, events, installBus, openMarkup } from "./view-fixture.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

// Every button of the page and the key it can be relabelled under (null: none).
const BUTTONS = [
  ["reset-map", "toolbar.reset"],
  ["refresh-midi", "toolbar.rescan"],
  ["toggle-learn", "toolbar.learnMode"],
  ["save-project", "toolbar.save"],
  ["open-project", "toolbar.open"],
  ["export-wav", "toolbar.exportWav"],
  ["export-aac", "toolbar.exportAac"],
  ["export-mp3", "toolbar.exportMp3"],
  ["export-midi", "toolbar.exportMidi"],
  ["play-toggle", "transport.play"],
  ["rec-toggle", "transport.rec"],
  ["capture-btn", "transport.capture"],
  ["metronome-toggle", null],
  ["apply-kit-btn", "sections.applyKit"],
  ["undo-btn", "timeline.undo"],
  ["redo-btn", "timeline.redo"],
  ["auto-quantize-toggle", null],
  ["quantize-btn", "timeline.quantize"],
  ["clear-btn", "timeline.clear"],
  ["rename-save-btn", "rename.save"],
  ["rename-reset-btn", "rename.reset"],
  ["rename-cancel-btn", "rename.cancel"],
  ["palette-drawer-handle", null],
  ["top-drawer-handle", null],
  ["calibrate-btn", null],
  ["about-btn", null],
  ["about-close-btn", null],
  ["about-open-site-btn", null],
  ["about-open-support-btn", null],
  ["check-version-btn", null],
  ["open-update-page-btn", null],
];

async function openLabels(withTextOf = false) {
  const opened = await openMarkup(env);
  const { page } = opened;
  await installBus(page);
  await page.evaluate(async (textOf) => {
    const { ButtonLabels } = await import("./js/button-labels.js");
    // What the page's own menu would see after the view had its turn.
    window.__menus = [];
    window.addEventListener("contextmenu", (e) => window.__menus.push(e.defaultPrevented));
    const lookup = textOf ? (key) => `text of ${key}` : undefined;
    window.__labels = new ButtonLabels(
      { root: document.body },
      window.__bus,
      window.__views.signal,
      lookup,
    );
    window.__labels.bind();
  }, withTextOf);
  return opened;
}

// A secondary click as the page sees it, on `node` inside the button or on the button.
const menuOn = (page, selector) =>
  page.evaluate((sel) => {
    const node = document.querySelector(sel);
    node.dispatchEvent(
      new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }),
    );
    return window.__menus.at(-1);
  }, selector);

test("every keyed button relabels under its key; the others keep the menu", TIMEOUT, async () => {
  const { page, context } = await openLabels();
  const ids = await page.$$eval("button", (list) => list.map((b) => b.id));
  assert.deepEqual([...ids].sort(), BUTTONS.map(([id]) => id).sort(), "the table covers the page");

  for (const [id, key] of BUTTONS) {
    // On the button itself, and on its icon or label inside it.
    for (const selector of [`#${id}`, `#${id} > *`, `#${id} svg > *`]) {
      if (!(await page.$(selector))) {
        continue;
      }
      await clearEvents(page);
      const prevented = await menuOn(page, selector);
      const text = await page.evaluate(
        (k) => document.querySelector(`[data-i18n="${k}"]`)?.textContent.trim() ?? null,
        key,
      );
      assert.equal(prevented, key !== null, `${selector}: menu suppressed`);
      const sent = await page.evaluate(() => window.__events.map((e) => [e.name, e.detail]));
      assert.deepEqual(sent, key ? [["relabel", { key, text }]] : [], selector);
    }
  }
  await context.close();
});

test("a real right click relabels; elements that are no buttons do not", TIMEOUT, async () => {
  const { page, context } = await openLabels();
  await page.click("#save-project", { button: "right" });
  assert.deepEqual(await events(page), [{ key: "toolbar.save", text: "保存" }]);
  assert.deepEqual(await page.evaluate(() => window.__menus), [true]);

  // Keyed texts outside buttons: a section title and a field label.
  await clearEvents(page);
  for (const selector of [".sidebar .section-title", '[data-i18n="transport.bpm"]', "#pads-grid"]) {
    assert.equal(await menuOn(page, selector), false, selector);
  }
  assert.deepEqual(await events(page), []);
  await context.close();
});

test(
  "the key comes from the label first, else the button; text from the lookup",
  TIMEOUT,
  async () => {
    const { page, context } = await openLabels(true);
    await page.evaluate(() => {
      document.getElementById("play-label").textContent = "停止"; // the loop plays
      document.body.insertAdjacentHTML(
        "beforeend",
        `<button id="own" data-i18n="own.key">Own</button>
       <button id="both" data-i18n="outer.key"><b><i data-i18n="inner.key">In</i></b></button>
       <button id="blank" data-i18n=""><span data-i18n="">Blank</span></button>`,
      );
    });
    const cases = [
      ["#play-label", { key: "transport.play", text: "text of transport.play" }],
      ["#own", { key: "own.key", text: "text of own.key" }],
      ["#both b", { key: "inner.key", text: "text of inner.key" }],
      ["#blank span", null],
    ];
    for (const [selector, expected] of cases) {
      await clearEvents(page);
      assert.equal(await menuOn(page, selector), expected !== null, selector);
      assert.deepEqual(await events(page, "relabel"), expected ? [expected] : [], selector);
    }
    // Once the view's signal ends, the page's menu is left alone.
    await page.evaluate(() => window.__views.abort());
    await clearEvents(page);
    assert.equal(await menuOn(page, "#save-project"), false);
    assert.deepEqual(await events(page), []);
    await context.close();
  },
);

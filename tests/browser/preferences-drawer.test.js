// The preferences drawer over the shipped markup: its handle, its selectors,
// the recording offset and calibration, the button style on the page, and
// sideways drag reordering of its items.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.js";
import { clearEvents, events, installBus, openMarkup } from "./view-fixture.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();
const MARKUP_ORDER = ["btnStyle", "lang", "theme", "recOffset", "reset"];

async function openDrawer() {
  const opened = await openMarkup(env);
  const { page } = opened;
  await installBus(page);
  await page.evaluate(async () => {
    const { PreferencesDrawer } = await import("./js/preferences-drawer.js");
    const { PageElements } = await import("./js/page-elements.js");
    const el = PageElements.lookup(document);
    window.__drawer = new PreferencesDrawer(el.prefs, window.__bus, window.__views.signal, el.body);
    window.__drawer.bind();
  });
  return opened;
}

const domOrder = (page) =>
  page.$$eval("#top-settings-drawer > .pref-item", (items) => items.map((i) => i.dataset.prefId));

const itemBox = (page, id) => page.locator(`.pref-item[data-pref-id="${id}"]`).boundingBox();

const centre = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

// Where an item is grabbed: its label, away from its selector.
const grip = async (page, id) =>
  centre(await page.locator(`.pref-item[data-pref-id="${id}"] .pref-label`).boundingBox());

// A real mouse drag from one point to another, in small steps.
async function drag(page, from, to, { back = null } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  if (back) {
    await page.mouse.move(back.x, back.y, { steps: 8 });
  }
  await page.mouse.up();
}

async function openWithHandle(page) {
  await page.click("#top-drawer-handle");
  // Items are laid out once the drawer's opening has settled.
  await page.waitForFunction(
    () => getComputedStyle(document.getElementById("top-settings-drawer")).opacity === "1",
  );
}

test("the handle opens and closes the drawer with its aria state", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  const state = () =>
    page.evaluate(() => ({
      open: document.getElementById("top-settings-drawer").classList.contains("open"),
      hidden: document.getElementById("top-settings-drawer").getAttribute("aria-hidden"),
      expanded: document.getElementById("top-drawer-handle").getAttribute("aria-expanded"),
      isOpen: window.__drawer.isOpen,
    }));
  assert.deepEqual(await state(), {
    open: false,
    hidden: "true",
    expanded: "false",
    isOpen: false,
  });
  await page.click("#top-drawer-handle");
  assert.deepEqual(await state(), { open: true, hidden: "false", expanded: "true", isOpen: true });
  await page.click("#top-drawer-handle");
  assert.deepEqual(await state(), {
    open: false,
    hidden: "true",
    expanded: "false",
    isOpen: false,
  });
  assert.deepEqual(await events(page), [], "opening and closing asks nothing of the controller");
  await context.close();
});

test("selectors, fields and buttons send their requests up", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  await openWithHandle(page);
  await page.selectOption("#btn-style-select", "both");
  await page.selectOption("#lang-select", "en");
  // The field's change comes as it loses focus to the next click.
  await page.fill("#rec-offset-input", "-15");
  await page.click("#calibrate-btn");
  await page.click("#reset-map");
  assert.deepEqual(await page.evaluate(() => window.__events), [
    { name: "btn-style", detail: { style: "both" } },
    { name: "language", detail: { lang: "en" } },
    { name: "record-offset", detail: { text: "-15" } },
    { name: "calibrate", detail: {} },
    { name: "reset", detail: {} },
  ]);
  // A change is only a request: the page keeps its style and offset until applied.
  assert.equal(await page.getAttribute("body", "data-btn-style"), "text");
  await page.evaluate(() => window.__drawer.showLanguage("ja"));
  assert.equal(await page.inputValue("#lang-select"), "ja");
  await page.evaluate(() => window.__drawer.showRecordOffset(30));
  assert.equal(await page.inputValue("#rec-offset-input"), "30");
  await context.close();
});

test("the calibrate button turns into cancel while a calibration runs", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  const shown = () =>
    page.evaluate(() => {
      const button = document.getElementById("calibrate-btn");
      return [
        button.textContent.trim(),
        button.classList.contains("active-mode"),
        document.getElementById("calibration-result").textContent,
      ];
    });
  assert.deepEqual(await shown(), ["測定", false, ""]);
  const steps = [
    [{ running: true, text: "3 / 16" }, ["中止", true, "3 / 16"]],
    [{ running: false, text: "+32 ms (±6 ms)" }, ["測定", false, "+32 ms (±6 ms)"]],
    [{ running: false, text: "" }, ["測定", false, ""]],
  ];
  for (const [state, expected] of steps) {
    await page.evaluate((s) => window.__drawer.showCalibration(s), state);
    assert.deepEqual(await shown(), expected, JSON.stringify(state));
  }
  assert.deepEqual(await events(page), []);
  await context.close();
});

test("the button style reaches the body, the selector and the style sheet", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  // [asked for, applied, save icon shown, save label shown]
  const cases = [
    ["icon", "icon", true, false],
    ["both", "both", true, true],
    ["text", "text", false, true],
    ["ICON", "text", false, true],
    [undefined, "text", false, true],
    ["bogus", "text", false, true],
  ];
  for (const [asked, applied, iconShown, labelShown] of cases) {
    const seen = await page.evaluate((style) => {
      const answer = window.__drawer.applyBtnStyle(style);
      const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== "none";
      return {
        answer,
        attr: document.body.getAttribute("data-btn-style"),
        select: document.getElementById("btn-style-select").value,
        icon: shown("#save-project .btn-icon-opt"),
        label: shown("#save-project .btn-label"),
        playIcon: shown("#play-icon"),
      };
    }, asked);
    assert.deepEqual(
      seen,
      {
        answer: applied,
        attr: applied,
        select: applied,
        icon: iconShown,
        label: labelShown,
        playIcon: true,
      },
      `style ${asked}`,
    );
  }
  assert.deepEqual(await events(page), [], "applying a style is not a request");
  await context.close();
});

test("dragging an item sideways reorders the drawer and sends the order up", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  await openWithHandle(page);

  // lang onto btnStyle, which stands before it: lang goes in front of it.
  const lang = await grip(page, "lang");
  const btnStyle = centre(await itemBox(page, "btnStyle"));
  await page.mouse.move(lang.x, lang.y);
  await page.mouse.down();
  await page.mouse.move(btnStyle.x, btnStyle.y, { steps: 8 });
  const during = await page.evaluate(() =>
    [...document.querySelectorAll(".pref-item")].map((i) => [i.dataset.prefId, i.className]),
  );
  assert.deepEqual(during, [
    ["btnStyle", "pref-item drag-over"],
    ["lang", "pref-item dragging"],
    ["theme", "pref-item"],
    ["recOffset", "pref-item"],
    ["reset", "pref-item"],
  ]);
  await page.mouse.up();
  const afterFirst = ["lang", "btnStyle", "theme", "recOffset", "reset"];
  assert.deepEqual(await domOrder(page), afterFirst);
  assert.deepEqual(await events(page, "prefs-order"), [{ order: afterFirst }]);
  assert.equal(await page.locator(".pref-item.dragging, .pref-item.drag-over").count(), 0);

  // lang onto theme, which stands after it: lang goes behind it.
  await clearEvents(page);
  await drag(page, await grip(page, "lang"), centre(await itemBox(page, "theme")));
  const afterSecond = ["btnStyle", "theme", "lang", "recOffset", "reset"];
  assert.deepEqual(await domOrder(page), afterSecond);
  assert.deepEqual(await events(page, "prefs-order"), [{ order: afterSecond }]);
  assert.equal(await page.evaluate(() => window.__drawer.order.join()), afterSecond.join());
  await context.close();
});

test("presses that must not start a drag", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  await openWithHandle(page);
  const theme = await itemBox(page, "theme");
  const lang = await grip(page, "lang");

  // Vertical travel does not count, however far.
  await drag(page, lang, { x: lang.x + 4, y: lang.y + 60 });
  // A press in the offset field selects its text instead.
  const field = centre(await page.locator("#rec-offset-input").boundingBox());
  await drag(page, field, { x: centre(theme).x, y: field.y });
  // A secondary press is no drag either.
  await page.mouse.move(lang.x, lang.y);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(centre(theme).x, lang.y, { steps: 8 });
  await page.mouse.up({ button: "right" });
  // A press on a selector, dispatched so no native popup takes the pointer.
  await page.evaluate(
    ({ x, y, toX }) => {
      const select = document.getElementById("lang-select");
      const init = { bubbles: true, button: 0, clientX: x, clientY: y };
      select.dispatchEvent(new PointerEvent("pointerdown", init));
      window.dispatchEvent(new PointerEvent("pointermove", { ...init, clientX: toX }));
      window.__selectPressDragging = document.querySelector(".pref-item.dragging") !== null;
      window.dispatchEvent(new PointerEvent("pointerup", { ...init, clientX: toX }));
    },
    { x: lang.x, y: lang.y, toX: centre(theme).x },
  );
  assert.equal(await page.evaluate(() => window.__selectPressDragging), false);
  assert.deepEqual(await domOrder(page), MARKUP_ORDER);
  assert.deepEqual(await events(page, "prefs-order"), []);
  await context.close();
});

test("a drag begun on the reset button never resets", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  await openWithHandle(page);
  const reset = centre(await page.locator("#reset-map").boundingBox());
  const lang = centre(await itemBox(page, "lang"));

  // Out and back onto the button itself: the release's click lands on it.
  await drag(page, reset, { x: reset.x - 40, y: reset.y }, { back: reset });
  assert.deepEqual(await events(page, "reset"), []);
  assert.deepEqual(await events(page, "prefs-order"), [], "dropped on itself: no new order");

  // Onto another item: it moves, and still nothing resets.
  await drag(page, reset, lang);
  assert.deepEqual(await events(page, "reset"), []);
  assert.deepEqual(await domOrder(page), ["btnStyle", "reset", "lang", "theme", "recOffset"]);

  // Released outside every item: no order, no reset, no marks left.
  await clearEvents(page);
  const box = await page.locator("#top-settings-drawer").boundingBox();
  const resetNow = centre(await page.locator("#reset-map").boundingBox());
  await drag(page, resetNow, { x: box.x + 4, y: box.y + box.height + 200 });
  assert.deepEqual(await events(page), []);
  assert.equal(await page.locator(".pref-item.dragging, .pref-item.drag-over").count(), 0);

  // The swallowing ends with the drag: a plain click resets again.
  await page.click("#reset-map");
  assert.deepEqual(await events(page, "reset"), [{}]);
  await context.close();
});

test("applyOrder puts named items last and the rest in markup order", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  const cases = [
    [
      ["lang", "recOffset", "btnStyle", "theme", "reset"],
      ["lang", "recOffset", "btnStyle", "theme", "reset"],
    ],
    [
      ["lang", "btnStyle"],
      ["theme", "recOffset", "reset", "lang", "btnStyle"],
    ],
    [
      ["reset", "nope", 3, null, "theme"],
      ["btnStyle", "lang", "recOffset", "reset", "theme"],
    ],
    [[], MARKUP_ORDER],
    [null, MARKUP_ORDER],
    ["lang", MARKUP_ORDER],
    [{ 0: "lang" }, MARKUP_ORDER],
  ];
  for (const [order, expected] of cases) {
    // Each starts from a shuffled drawer: the markup order is the base, not the last one.
    await page.evaluate(() =>
      window.__drawer.applyOrder(["reset", "recOffset", "theme", "lang", "btnStyle"]),
    );
    await page.evaluate((o) => window.__drawer.applyOrder(o), order);
    assert.deepEqual(await domOrder(page), expected, JSON.stringify(order));
  }
  assert.equal(await page.locator("#top-settings-drawer > *").count(), 5, "nothing added or lost");
  assert.deepEqual(await events(page), [], "applying a stored order is not a request");

  const parsed = await page.evaluate(async () => {
    const { PreferencesDrawer } = await import("./js/preferences-drawer.js");
    return ['["lang","reset"]', "[]", '{"a":1}', "not json", "", null, '"lang"'].map((text) =>
      PreferencesDrawer.parseOrder(text),
    );
  });
  assert.deepEqual(parsed, [["lang", "reset"], [], null, null, null, null, null]);
  await context.close();
});

test("ending the view's signal removes its listeners", TIMEOUT, async () => {
  const { page, context } = await openDrawer();
  await page.evaluate(() => window.__views.abort());
  await page.click("#top-drawer-handle");
  await page.selectOption("#btn-style-select", "icon");
  assert.equal(await page.evaluate(() => window.__drawer.isOpen), false);
  assert.deepEqual(await events(page), []);
  await context.close();
});

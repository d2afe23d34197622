// Recording the window size once resizing pauses, on fake timers, with a
// scripted stand-in for the shell's "get_window_size".
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.js";
import { events, installBus, openMarkup } from "./view-fixture.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

// `window.__answer(n)` gives the n-th query's answer (a value, or a promise).
async function openWindowState(hasBridge = true) {
  const opened = await openMarkup(env, { clock: true });
  const { page } = opened;
  await installBus(page);
  await page.evaluate(async (bridge) => {
    const { WindowState } = await import("./js/window-state.js");
    window.__queries = 0;
    window.__answer = () => ({ width: 1000.5, height: 699.6 });
    const querySize = () => window.__answer(window.__queries++);
    window.__state = new WindowState(
      { win: window },
      window.__bus,
      window.__views.signal,
      querySize,
    );
    window.__state.bind(bridge);
  }, hasBridge);
  return opened;
}

const resize = (page) => page.evaluate(() => window.dispatchEvent(new Event("resize")));
const queries = (page) => page.evaluate(() => window.__queries);

test("only the last of several resizes is recorded, 300 ms after it", TIMEOUT, async () => {
  const { page, context } = await openWindowState();
  for (let i = 0; i < 4; i++) {
    await resize(page);
    await page.clock.runFor(250);
  }
  assert.equal(await queries(page), 0, "each resize restarts the wait");
  await page.clock.runFor(49);
  assert.equal(await queries(page), 0);
  await page.clock.runFor(1);
  assert.equal(await queries(page), 1);
  assert.deepEqual(await events(page, "window-size"), [{ width: 1001, height: 700 }]);

  // A real resize of the viewport counts too; nothing more comes without one.
  await page.clock.runFor(2000);
  assert.equal(await queries(page), 1);
  await page.evaluate(() => {
    window.__resized = false;
    window.addEventListener("resize", () => (window.__resized = true), { once: true });
  });
  await page.setViewportSize({ width: 900, height: 640 });
  // The browser delivers the resize in its own time.
  for (let i = 0; i < 100 && !(await page.evaluate(() => window.__resized)); i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await page.clock.runFor(300);
  assert.equal(await queries(page), 2);
  assert.equal((await events(page, "window-size")).length, 2);
  await context.close();
});

test("unusable answers and failures store nothing", TIMEOUT, async () => {
  const { page, context } = await openWindowState();
  const answers = [
    "null",
    "undefined",
    '"1200x800"',
    '{ width: "1200", height: 800 }',
    "{ width: 1200 }",
    "{ width: NaN, height: 800 }",
    "{ width: Infinity, height: 800 }",
    "Promise.reject(new Error('no window'))",
    "(() => { throw new Error('sync'); })()",
  ];
  for (const source of answers) {
    await page.evaluate((src) => (window.__answer = new Function(`return ${src};`)), source);
    await resize(page);
    await page.clock.runFor(300);
  }
  assert.equal(await queries(page), answers.length);
  assert.deepEqual(await events(page, "window-size"), []);
  // Still listening after every failure.
  await page.evaluate(() => (window.__answer = () => Promise.resolve({ width: 800, height: 600 })));
  await resize(page);
  await page.clock.runFor(300);
  assert.deepEqual(await events(page, "window-size"), [{ width: 800, height: 600 }]);
  await context.close();
});

test("an answer overtaken by a later resize is dropped", TIMEOUT, async () => {
  const { page, context } = await openWindowState();
  await page.evaluate(() => {
    window.__pending = [];
    window.__answer = () => new Promise((resolve) => window.__pending.push(resolve));
  });
  await resize(page);
  await page.clock.runFor(300);
  await resize(page); // while the first query is unanswered
  await page.clock.runFor(300);
  assert.equal(await queries(page), 2);
  await page.evaluate(() => {
    window.__pending[1]({ width: 1300, height: 900 });
    window.__pending[0]({ width: 1000, height: 700 });
  });
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  assert.deepEqual(await events(page, "window-size"), [{ width: 1300, height: 900 }]);
  await context.close();
});

test("without the command bridge, or once ended, nothing is asked", TIMEOUT, async () => {
  const bare = await openWindowState(false);
  await resize(bare.page);
  await bare.page.clock.runFor(1000);
  assert.equal(await queries(bare.page), 0);
  await bare.context.close();

  const { page, context } = await openWindowState();
  await resize(page);
  await page.clock.runFor(100);
  await page.evaluate(() => window.__views.abort());
  await page.clock.runFor(500);
  await resize(page);
  await page.clock.runFor(500);
  assert.equal(await queries(page), 0, "the pending wait ends with the view");
  await context.close();
});

test("a stored size reads back only as numbers", TIMEOUT, async () => {
  const { page, context } = await openMarkup(env);
  const parsed = await page.evaluate(async () => {
    const { WindowState } = await import("./js/window-state.js");
    return [
      '{"width":1200,"height":800}',
      '{"width":1200.5,"height":800,"x":3}',
      '{"width":"1200","height":800}',
      '{"width":1200}',
      "[1200,800]",
      "null",
      "garbage",
      null,
    ].map((text) => WindowState.parseStored(text));
  });
  assert.deepEqual(parsed, [
    { width: 1200, height: 800 },
    { width: 1200.5, height: 800 },
    null,
    null,
    null,
    null,
    null,
    null,
  ]);
  await context.close();
});

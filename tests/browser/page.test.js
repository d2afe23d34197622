// The page in Chromium, with and without the shell's bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startServer } from "./harness.js";

const TIMEOUT = { timeout: 30000 };
let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test("loads every module and draws the pads top row first", TIMEOUT, async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await page.waitForFunction(() => document.querySelectorAll(".pad-btn").length === 16);
  const ids = await page.$$eval(".pad-btn", (els) => els.map((el) => el.dataset.padId));
  assert.deepEqual(ids.slice(0, 4), ["pad13", "pad14", "pad15", "pad16"]);
  assert.deepEqual(ids.slice(12), ["pad1", "pad2", "pad3", "pad4"]);
  // Every module of the page imports cleanly from its relative path.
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
  assert.deepEqual(errors, []);
  await context.close();
});

test("sets the window title through the bridge", TIMEOUT, async () => {
  const { page, context } = await openPage(browser, server.url);
  await page.waitForFunction(() => window.__fakeShell.titles.length > 0);
  const titles = await page.evaluate(() => window.__fakeShell.titles);
  assert.equal(titles.at(-1), "Vekko v0.1.5 — 無題プロジェクト");
  assert.equal(await page.title(), titles.at(-1));
  await context.close();
});

test("runs without the shell", TIMEOUT, async () => {
  const { page, context, errors } = await openPage(browser, server.url, { bridge: false });
  await page.waitForFunction(() => document.querySelectorAll(".pad-btn").length === 16);
  assert.equal(await page.evaluate(() => typeof window.vekkoShell), "undefined");
  assert.deepEqual(errors, []);
  await context.close();
});

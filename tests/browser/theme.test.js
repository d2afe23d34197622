// The colour theme: "system" follows the desktop live, a chosen mode sticks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
// The media query's change event arrives as a task of its own.
const themeBecomes = (page, value) =>
  page.waitForFunction((v) => document.documentElement.dataset.theme === v, value, {
    timeout: 5000,
  });

test("system mode follows the desktop and a chosen mode is stored", TIMEOUT, async () => {
  const { page, context } = await openPage(env.browser, env.url);
  await page.evaluate(() => window.vekkoApp.ready);
  assert.equal(await page.inputValue("#theme-select"), "system");
  assert.equal(await theme(page), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await themeBecomes(page, "dark");

  await page.selectOption("#theme-select", "light");
  assert.equal(await theme(page), "light");
  await page.emulateMedia({ colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await theme(page), "light", "a chosen mode ignores the desktop");
  assert.equal(await page.evaluate(() => localStorage.getItem("vekko-theme-v1")), "light");

  // The stored mode applies at the next start; the selector shows the mode, not the result.
  await page.selectOption("#theme-select", "dark");
  await page.reload();
  await page.evaluate(() => window.vekkoApp.ready);
  assert.equal(await theme(page), "dark");
  assert.equal(await page.inputValue("#theme-select"), "dark");
  await context.close();
});

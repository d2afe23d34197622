// The about dialog in Chromium with the fake bridge: opening and closing, the
// external pages, the version check on request and silently at start.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { startApp, useBrowser } from "./harness.js";
import {
  APP_VERSION,
  STORAGE_KEYS,
  VEKKO_SITE_URL,
  VEKKO_SUPPORT_URL,
} from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
// Comfortably past the start-up check's delay, for cases where nothing may happen.
const PAST_AUTO_CHECK_MS = 1600;
const NETWORK_ERROR = "バージョン取得失敗: curl: (6) Could not resolve host: vekko.app";

const env = useBrowser();

const start = (options) => startApp(env, options);

const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__fakeShell.calls.filter((c) => c.cmd === name), cmd);

const openedUrls = async (page) =>
  (await callsOf(page, "open_external_url")).map((c) => c.args.url);

const dialogState = (page) =>
  page.evaluate(() => {
    const backdrop = document.getElementById("about-modal-backdrop");
    return {
      open: window.vekkoApp.aboutDialog.isOpen(),
      cls: backdrop.classList.contains("open"),
      ariaHidden: backdrop.getAttribute("aria-hidden"),
    };
  });

const CLOSED = { open: false, cls: false, ariaHidden: "true" };
const OPEN = { open: true, cls: true, ariaHidden: "false" };

// Everything a check can change, read at once.
const checkView = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      status: $("version-check-status").textContent,
      statusClass: $("version-check-status").className,
      aboutBtn: $("about-btn").textContent,
      hasUpdate: $("about-btn").classList.contains("has-update"),
      updateRowHidden: $("version-update-action").hidden,
      checkDisabled: $("check-version-btn").disabled,
    };
  });

const statusLine = (page) => page.textContent("#last-event");

// The status line's start-up text, in whichever language the page chose.
const readyText = (page) => page.evaluate(() => window.vekkoApp.i18n.t("footer.ready"));

describe("opening and closing", () => {
  test(
    "button, close button, Escape and backdrop; a click inside keeps it open",
    TIMEOUT,
    async () => {
      const { page, context, errors } = await start();
      assert.equal(await page.textContent("#about-version-badge"), `v${APP_VERSION}`);
      assert.deepEqual(await dialogState(page), CLOSED);

      await page.click("#about-btn");
      assert.deepEqual(await dialogState(page), OPEN);
      await page.click(".about-subtitle");
      await page.click("#about-modal-title");
      assert.deepEqual(await dialogState(page), OPEN);
      await page.click("#about-close-btn");
      assert.deepEqual(await dialogState(page), CLOSED);

      await page.click("#about-btn");
      await page.keyboard.press("Escape");
      assert.deepEqual(await dialogState(page), CLOSED);

      await page.click("#about-btn");
      // The backdrop covers the window; its corner lies outside the dialog.
      await page.mouse.click(4, 4);
      assert.deepEqual(await dialogState(page), CLOSED);
      assert.deepEqual(errors, []);
      await context.close();
    },
  );

  test("site, support and footer link open their pages through the shell", TIMEOUT, async () => {
    const { page, context, errors } = await start();
    const before = page.url();
    await page.click("#site-link");
    // The link's own "#" must not navigate the page.
    assert.equal(page.url(), before);
    await page.click("#about-btn");
    await page.click("#about-open-site-btn");
    await page.click("#about-open-support-btn");
    assert.deepEqual(await openedUrls(page), [VEKKO_SITE_URL, VEKKO_SITE_URL, VEKKO_SUPPORT_URL]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(
    "outside the shell pages open without opener and the check cannot run",
    TIMEOUT,
    async () => {
      const { page, context, errors } = await start({ bridge: false });
      await page.evaluate(() => {
        window.__opened = [];
        window.open = (...args) => {
          window.__opened.push(args);
          return null;
        };
      });
      await page.click("#site-link");
      await page.click("#about-btn");
      await page.click("#about-open-support-btn");
      await page.click("#check-version-btn");
      assert.deepEqual(await page.evaluate(() => window.__opened), [
        [VEKKO_SITE_URL, "_blank", "noopener,noreferrer"],
        [VEKKO_SUPPORT_URL, "_blank", "noopener,noreferrer"],
      ]);
      const view = await checkView(page);
      assert.equal(view.status, "ブラウザプレビューでは確認できません");
      assert.equal(view.statusClass, "version-status");
      assert.equal(view.checkDisabled, false);
      assert.deepEqual(errors, []);
      await context.close();
    },
  );
});

describe("checking on request", () => {
  const UP_TO_DATE = {
    status: `最新バージョンです（v${APP_VERSION}）`,
    statusClass: "version-status",
    aboutBtn: "About",
    hasUpdate: false,
    updateRowHidden: true,
    checkDisabled: false,
  };
  const newer = (label) => ({
    status: `新しいバージョン ${label} が公開されています`,
    statusClass: "version-status update-available",
    aboutBtn: `About (${label})`,
    hasUpdate: true,
    updateRowHidden: false,
    checkDisabled: false,
  });
  const failed = (text, hint) => ({
    ...hint,
    status: `確認に失敗しました: ${text}`,
    statusClass: "version-status error",
  });

  // Run in this order on one page: the update hint stays until a later
  // successful check changes it, so each row also checks what it leaves alone.
  const CASES = [
    // name, answer, expected view, page the update button opens
    ["failure first", { error: NETWORK_ERROR }, failed(NETWORK_ERROR, UP_TO_DATE)],
    [
      "newer with a blank url",
      { value: { version: "0.2.0", url: "   " } },
      newer("v0.2.0"),
      VEKKO_SITE_URL,
    ],
    [
      "failure keeps the hint",
      { error: "バージョン情報解析失敗: missing field `url`" },
      failed("バージョン情報解析失敗: missing field `url`", newer("v0.2.0")),
    ],
    ["equal", { value: { version: APP_VERSION, url: "https://x.test/" } }, UP_TO_DATE],
    [
      "newer with a leading v and blanks",
      { value: { version: " v0.10.0 ", url: " https://vekko.app/vekko/dl " } },
      newer("v0.10.0"),
      "https://vekko.app/vekko/dl",
    ],
    ["older", { value: { version: "0.1.4", url: "" } }, UP_TO_DATE],
    ["equal with a leading v", { value: { version: `v${APP_VERSION}.0` } }, UP_TO_DATE],
    [
      "empty version",
      { value: { version: "  ", url: "https://x.test/" } },
      failed("Error: バージョン番号が空です", UP_TO_DATE),
    ],
    ["no answer at all", { value: null }, failed("Error: バージョン番号が空です", UP_TO_DATE)],
  ];

  test("each answer sets the status, the about button and the update row", TIMEOUT, async () => {
    const { page, context, errors } = await start();
    await page.click("#about-btn");
    for (const [name, answer, expected, updateUrl] of CASES) {
      await page.evaluate((a) => window.__fakeShell.setAnswer("check_latest_version", a), answer);
      const checksBefore = (await callsOf(page, "check_latest_version")).length;
      await page.click("#check-version-btn");
      await page.waitForFunction(() => !document.getElementById("check-version-btn").disabled);
      const checks = await callsOf(page, "check_latest_version");
      assert.equal(checks.length, checksBefore + 1, name);
      assert.equal(checks.at(-1).args, undefined, name);
      assert.deepEqual(await checkView(page), expected, name);
      if (updateUrl) {
        await page.click("#open-update-page-btn");
        assert.equal((await openedUrls(page)).at(-1), updateUrl, name);
      }
    }
    // A check on request never writes to the status line nor closes the dialog.
    assert.equal(await statusLine(page), await readyText(page));
    assert.deepEqual(await dialogState(page), OPEN);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(
    "while the shell answers the button is disabled and the status says so",
    TIMEOUT,
    async () => {
      const { page, context, errors } = await start();
      // Hold the answer until the test lets it go.
      await page.evaluate(() => {
        const shell = window.vekkoShell;
        const invoke = shell.invoke;
        shell.invoke = (cmd, args) => {
          if (cmd !== "check_latest_version") {
            return invoke(cmd, args);
          }
          return new Promise((resolve, reject) => {
            window.__pending = { resolve, reject };
          });
        };
      });
      await page.click("#about-btn");
      for (const [settle, expected] of [
        ["resolve", `最新バージョンです（v${APP_VERSION}）`],
        ["reject", `確認に失敗しました: ${NETWORK_ERROR}`],
      ]) {
        await page.click("#check-version-btn");
        const during = await checkView(page);
        assert.equal(during.checkDisabled, true, settle);
        assert.equal(during.status, "確認中...", settle);
        assert.equal(during.statusClass, "version-status", settle);
        await page.evaluate(
          ([how, error]) =>
            how === "resolve"
              ? window.__pending.resolve({ version: "0.1.5", url: "" })
              : window.__pending.reject(error),
          [settle, NETWORK_ERROR],
        );
        await page.waitForFunction(() => !document.getElementById("check-version-btn").disabled);
        assert.equal((await checkView(page)).status, expected, settle);
      }
      assert.deepEqual(errors, []);
      await context.close();
    },
  );
});

describe("automatic check at start", () => {
  test("the checkbox stores its state and the next start checks by itself", TIMEOUT, async () => {
    const { page, context, errors } = await start({
      answers: { check_latest_version: { value: { version: "v0.2.0", url: "" } } },
    });
    const stored = () =>
      page.evaluate((key) => localStorage.getItem(key), STORAGE_KEYS.AUTO_VERSION_CHECK);
    await page.click("#about-btn");
    assert.equal(await page.isChecked("#auto-version-check-toggle"), false);
    await page.click("#auto-version-check-toggle");
    assert.equal(await stored(), "true");
    await page.click("#auto-version-check-toggle");
    assert.equal(await stored(), "false");
    await page.click("#auto-version-check-toggle");
    assert.equal(await stored(), "true");
    // Off at this start: turning it on does not check now.
    await page.waitForTimeout(PAST_AUTO_CHECK_MS);
    assert.deepEqual(await callsOf(page, "check_latest_version"), []);

    await page.reload();
    await page.evaluate(() => window.vekkoApp.ready);
    const notice = "新しいバージョン v0.2.0 が公開されています（右下の About から確認）";
    await page.waitForFunction((text) => {
      return document.getElementById("last-event").textContent === text;
    }, notice);
    assert.equal((await callsOf(page, "check_latest_version")).length, 1);
    assert.equal(await page.isChecked("#auto-version-check-toggle"), true);
    assert.deepEqual(await dialogState(page), CLOSED);
    const view = await checkView(page);
    assert.equal(view.status, "新しいバージョン v0.2.0 が公開されています");
    assert.equal(view.statusClass, "version-status update-available");
    assert.equal(view.aboutBtn, "About (v0.2.0)");
    assert.equal(view.updateRowHidden, false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("silent results show nothing but a newer version", TIMEOUT, async () => {
    const UNCHECKED = { status: "未確認", statusClass: "version-status", aboutBtn: "About" };
    const cases = [
      // name, stored preference, answer, checks made, dialog view after
      ["failure", "true", { error: NETWORK_ERROR }, 1, UNCHECKED],
      [
        "up to date",
        "true",
        { value: { version: APP_VERSION, url: "" } },
        1,
        { ...UNCHECKED, status: `最新バージョンです（v${APP_VERSION}）` },
      ],
      ["only exactly true is on", "TRUE", { value: { version: "9.0.0" } }, 0, UNCHECKED],
      ["stored off", "false", { value: { version: "9.0.0" } }, 0, UNCHECKED],
    ];
    for (const [name, pref, answer, checks, expected] of cases) {
      const { page, context, errors } = await start({
        storage: { [STORAGE_KEYS.AUTO_VERSION_CHECK]: pref },
        answers: { check_latest_version: answer },
      });
      await page.waitForTimeout(PAST_AUTO_CHECK_MS);
      assert.equal((await callsOf(page, "check_latest_version")).length, checks, name);
      const view = await checkView(page);
      assert.deepEqual(
        { status: view.status, statusClass: view.statusClass, aboutBtn: view.aboutBtn },
        expected,
        name,
      );
      assert.equal(view.checkDisabled, false, name);
      assert.equal(await statusLine(page), await readyText(page), name);
      assert.deepEqual(await dialogState(page), CLOSED, name);
      assert.deepEqual(errors, [], name);
      await context.close();
    }
  });
});

import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { AboutDialog } from "../../page/js/about-dialog.js";
import { VEKKO_SITE_URL } from "../../page/js/constants.js";

describe("AboutDialog.compareSemver", () => {
  test("orders versions part by part as integers", () => {
    const cases = [
      // a, b, expected
      ["0.1.5", "0.1.5", 0],
      ["v0.1.5", "0.1.5", 0],
      ["0.1.5", "V0.1.5", 0],
      ["0.1.5.0", "0.1.5", 0],
      ["0.1", "0.1.0.0", 0],
      ["0.1.10", "0.1.9", 1],
      ["0.1.9", "0.1.10", -1],
      ["0.2.0", "0.1.5", 1],
      ["0.1.4", "0.1.5", -1],
      ["1", "0.9.9", 1],
      ["0.1.5.1", "0.1.5", 1],
      ["10.0.0", "9.99.99", 1],
    ];
    for (const [a, b, expected] of cases) {
      assert.equal(AboutDialog.compareSemver(a, b), expected, `${a} vs ${b}`);
      assert.equal(AboutDialog.compareSemver(b, a), -expected || 0, `${b} vs ${a}`);
    }
  });

  test("reads each part from its leading digits, else 0", () => {
    const cases = [
      ["0.1.3-beta", "0.1.3", 0],
      ["0.x.1", "0.0.1", 0],
      ["0..1", "0.0.1", 0],
      [" 0. 1.+5", "0.1.5", 0],
      ["0.1.-1", "0.1.0", -1],
      ["1.2abc", "1.2", 0],
      // Only one leading "v" is dropped.
      ["vv1", "0", 0],
      ["", "0.0.0", 0],
      [null, "0", 0],
      [undefined, "0.0.1", -1],
      [0.2, "0.2", 0],
    ];
    for (const [a, b, expected] of cases) {
      assert.equal(AboutDialog.compareSemver(a, b), expected, `${a} vs ${b}`);
    }
  });
});

test("versionLabel shows one leading v whichever form the version has", () => {
  const cases = [
    ["0.1.5", "v0.1.5"],
    ["v0.2.0", "v0.2.0"],
    ["V0.2.0", "v0.2.0"],
    ["1.0.0-rc1", "v1.0.0-rc1"],
  ];
  for (const [version, label] of cases) {
    assert.equal(AboutDialog.versionLabel(version), label, version);
  }
});

describe("AboutDialog without a page", () => {
  // Node has no document: everything is missing and every use is skipped.
  const offline = (calls) => ({
    connected: true,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return { version: " 0.2.0 ", url: "  " };
    },
  });

  test("a check without elements still takes the fallback download page", async () => {
    const calls = [];
    const notices = [];
    const dialog = new AboutDialog({
      shell: offline(calls),
      onStatusNotice: (text) => notices.push(text),
    });
    assert.equal(dialog.isOpen(), false);
    dialog.open();
    dialog.close();
    await dialog.runVersionCheck({ silent: true });
    assert.deepEqual(calls, [{ cmd: "check_latest_version", args: undefined }]);
    assert.equal(dialog.latestReleaseUrl, VEKKO_SITE_URL);
    assert.deepEqual(notices, [
      "新しいバージョン v0.2.0 が公開されています（右下の About から確認）",
    ]);
  });

  test("a failed link opening stays in the console", async () => {
    const shell = {
      connected: true,
      invoke: () => Promise.reject("ブラウザ起動失敗: No such file or directory (os error 2)"),
    };
    const logged = [];
    const original = console.error;
    console.error = (...args) => logged.push(args);
    try {
      await AboutDialog.openExternalUrl(VEKKO_SITE_URL, shell);
    } finally {
      console.error = original;
    }
    assert.deepEqual(logged, [
      ["Failed to open external URL:", "ブラウザ起動失敗: No such file or directory (os error 2)"],
    ]);
  });
});

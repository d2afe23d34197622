import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { I18nManager } from "../../page/js/i18n.js";
import { FakeStorage } from "./fake-storage.js";

const CATALOGUE_TEXT = {
  ja: readFileSync(new URL("../../page/locales/ja.json", import.meta.url), "utf8"),
  en: readFileSync(new URL("../../page/locales/en.json", import.meta.url), "utf8"),
};
const CATALOGUE = { ja: JSON.parse(CATALOGUE_TEXT.ja), en: JSON.parse(CATALOGUE_TEXT.en) };

// Serves the real catalogues; `broken` maps a language to how its fetch fails.
function installFetch(broken = {}) {
  const urls = [];
  globalThis.fetch = async (url) => {
    urls.push(url);
    const lang = /^\.\/locales\/(\w+)\.json$/.exec(url)?.[1];
    const failure = broken[lang];
    if (failure === "network") {
      throw new TypeError("Failed to fetch");
    }
    // A 404 carries a readable catalogue, which must still not count.
    const body =
      failure === "garbage" ? "{ not json" : failure === "array" ? "[]" : CATALOGUE_TEXT[lang];
    const ok = failure !== "404" && body !== undefined;
    return { ok, status: ok ? 200 : 404, text: async () => body ?? "Not Found" };
  };
  return urls;
}

function setBrowser({ stored = {}, language } = {}) {
  globalThis.localStorage = new FakeStorage(stored);
  Object.defineProperty(globalThis, "navigator", { value: { language }, configurable: true });
  return globalThis.localStorage;
}

async function loaded(lang, broken) {
  setBrowser({ stored: { "vekko-lang-v1": lang } });
  installFetch(broken);
  const i18n = new I18nManager();
  await i18n.init();
  return i18n;
}

afterEach(() => {
  delete globalThis.localStorage;
  delete globalThis.navigator;
  delete globalThis.fetch;
});

function keysOf(catalogue) {
  return Object.entries(catalogue).flatMap(([section, texts]) =>
    Object.keys(texts).map((name) => `${section}.${name}`),
  );
}

describe("catalogue files", () => {
  test("both files hold the same 51 keys, two levels deep, with the same placeholders", () => {
    const keys = keysOf(CATALOGUE.ja);
    assert.equal(keys.length, 51);
    assert.deepEqual(keysOf(CATALOGUE.en), keys);
    const placeholders = (text) => (text.match(/\{\w+\}/g) ?? []).sort();
    for (const key of keys) {
      const [section, name] = key.split(".");
      for (const lang of ["ja", "en"]) {
        assert.equal(typeof CATALOGUE[lang][section][name], "string", `${lang} ${key}`);
      }
      assert.deepEqual(
        placeholders(CATALOGUE.en[section][name]),
        placeholders(CATALOGUE.ja[section][name]),
        key,
      );
    }
  });

  test("texts whose spaces and quotes are easy to get wrong", () => {
    assert.equal(CATALOGUE.en.transport.barUnit, " bars");
    assert.equal(CATALOGUE.ja.transport.barUnit, "小節");
    assert.equal(
      CATALOGUE.en.timeline.empty,
      'Press "Rec (R)" to start recording after 4-beat count-in (press R again to stop)',
    );
    assert.equal(
      CATALOGUE.ja.timeline.empty,
      "「録音 (R)」を押すと 4拍カウントイン後に録音開始します（再度 R で録音終了）",
    );
    assert.equal(CATALOGUE.ja.sections.knobs, "ノブ（上下ドラッグ / 割当モードでCC設定）");
    assert.equal(CATALOGUE.ja.sections.noteCount, "({count} 音)");
    assert.equal(CATALOGUE.ja.footer.audioWait, "Audio: 待機");
  });
});

describe("choosing the language", () => {
  const cases = [
    [{ "vekko-lang-v1": "en" }, "ja-JP", "en"],
    [{ "vekko-lang-v1": "ja" }, "en-US", "ja"],
    [{}, "ja-JP", "ja"],
    [{}, "JA", "ja"],
    [{}, "en-US", "en"],
    [{}, "fr", "en"],
    [{}, undefined, "en"],
    [{ "vekko-lang-v1": "fr" }, "ja", "ja"],
    [{ "vekko-lang-v1": "EN" }, "ja", "ja"],
  ];
  for (const [stored, language, expected] of cases) {
    test(`stored ${JSON.stringify(stored)}, browser ${language} -> ${expected}`, () => {
      setBrowser({ stored, language });
      assert.equal(new I18nManager().lang, expected);
    });
  }

  test("storage that cannot be read leaves the browser to decide", () => {
    globalThis.localStorage = {
      getItem() {
        throw new DOMException("denied", "SecurityError");
      },
    };
    Object.defineProperty(globalThis, "navigator", {
      value: { language: "ja" },
      configurable: true,
    });
    const i18n = new I18nManager();
    assert.equal(i18n.lang, "ja");
    assert.equal(i18n.hasCustomLabel("toolbar.save"), false);
  });
});

describe("loading catalogues", () => {
  test("Japanese fetches one catalogue and uses it for both layers", async () => {
    setBrowser({ stored: { "vekko-lang-v1": "ja" } });
    const urls = installFetch();
    const i18n = new I18nManager();
    assert.equal(i18n.t("toolbar.save"), "toolbar.save", "nothing before init");
    await i18n.init();
    assert.deepEqual(urls, ["./locales/ja.json"]);
    assert.equal(i18n.dict, i18n.fallbackDict);
    assert.equal(i18n.t("toolbar.save"), "保存");
  });

  test("English fetches Japanese as the fallback, then English", async () => {
    setBrowser({ stored: { "vekko-lang-v1": "en" } });
    const urls = installFetch();
    const i18n = new I18nManager();
    await i18n.init();
    assert.deepEqual(urls, ["./locales/ja.json", "./locales/en.json"]);
    assert.equal(i18n.t("toolbar.save"), "Save");
  });

  const failures = ["network", "404", "garbage", "array"];
  for (const failure of failures) {
    test(`an English catalogue that fails (${failure}) is empty and Japanese shows`, async () => {
      const i18n = await loaded("en", { en: failure });
      assert.deepEqual(i18n.dict, {});
      assert.equal(i18n.t("transport.play"), "再生");
    });

    test(`both catalogues failing (${failure}) shows the keys`, async () => {
      const i18n = await loaded("en", { en: failure, ja: failure });
      assert.equal(i18n.t("transport.play"), "transport.play");
      assert.equal(i18n.t("sections.noteCount", { count: 2 }), "sections.noteCount");
    });
  }

  test("setLanguage stores the choice, fetches English afresh and takes anything else as Japanese", async () => {
    const i18n = await loaded("ja");
    const storage = globalThis.localStorage;
    const urls = installFetch();
    await i18n.setLanguage("en");
    assert.deepEqual(
      [i18n.lang, storage.getItem("vekko-lang-v1"), urls],
      ["en", "en", ["./locales/en.json"]],
    );
    assert.equal(i18n.t("transport.stop"), "Stop");
    for (const other of ["EN", "de", undefined]) {
      await i18n.setLanguage(other);
      assert.deepEqual([i18n.lang, storage.getItem("vekko-lang-v1")], ["ja", "ja"]);
      assert.equal(i18n.dict, i18n.fallbackDict);
    }
    assert.equal(urls.length, 1, "Japanese needs no new fetch");
  });

  test("a slow English answer does not override a later switch back to Japanese", async () => {
    const i18n = await loaded("ja");
    let release;
    globalThis.fetch = () =>
      new Promise((resolve) => {
        release = () => resolve({ ok: true, text: async () => CATALOGUE_TEXT.en });
      });
    const toEnglish = i18n.setLanguage("en");
    await i18n.setLanguage("ja");
    release();
    await toEnglish;
    assert.equal(i18n.t("transport.play"), "再生");
  });
});

describe("lookup and placeholders", () => {
  test("noteCount with and without values in both languages", async () => {
    const ja = await loaded("ja");
    const en = await loaded("en");
    assert.equal(ja.t("sections.noteCount", { count: 3 }), "(3 音)");
    assert.equal(en.t("sections.noteCount", { count: 3 }), "(3 notes)");
    assert.equal(ja.t("sections.noteCount"), "({count} 音)");
    assert.equal(en.t("timeline.autoQuantize", { state: "ON" }), "Auto Quantize: ON");
    assert.equal(en.getDefault("timeline.autoQuantize", { state: "OFF" }), "Auto Quantize: OFF");
  });

  test("only placeholders with a value are filled, values are inserted literally", async () => {
    const i18n = await loaded("en");
    i18n.fallbackDict.test = { two: "{a} and {b} {a}" };
    const cases = [
      [{ a: 1 }, "1 and {b} 1"],
      [{ a: "$&", b: "$1" }, "$& and $1 $&"],
      [{ a: 0, b: "" }, "0 and  0"],
      [{ a: null }, "null and {b} null"],
      [{ toString: "x", b: "<i>" }, "{a} and <i> {a}"],
      [Object.create({ a: "inherited" }), "{a} and {b} {a}"],
      [{ a: Object.create(null) }, " and {b} "],
    ];
    for (const [values, expected] of cases) {
      assert.equal(i18n.t("test.two", values), expected);
    }
  });

  test("keys that are not texts of the catalogue show as the key", async () => {
    const i18n = await loaded("en");
    for (const key of [
      "nope.missing",
      "toolbar",
      "toolbar.save.extra",
      "",
      "toString",
      "__proto__",
      "constructor.name",
      "toolbar.constructor",
    ]) {
      assert.equal(i18n.t(key), key);
    }
  });
});

describe("custom labels", () => {
  test("a label shows in both languages; blank text removes it and the catalogue returns", async () => {
    const i18n = await loaded("ja");
    const storage = globalThis.localStorage;
    i18n.setCustomLabel("toolbar.save", "  Keep it  ");
    assert.equal(i18n.t("toolbar.save"), "Keep it");
    assert.equal(i18n.getDefault("toolbar.save"), "保存");
    assert.equal(i18n.hasCustomLabel("toolbar.save"), true);
    await i18n.setLanguage("en");
    assert.equal(i18n.t("toolbar.save"), "Keep it");
    assert.equal(storage.getItem("vekko-custom-labels-v1"), '{"toolbar.save":"Keep it"}');
    for (const blank of [" \t ", "", null, undefined]) {
      i18n.setCustomLabel("toolbar.save", "x");
      i18n.setCustomLabel("toolbar.save", blank);
      assert.equal(i18n.t("toolbar.save"), "Save");
      assert.equal(i18n.hasCustomLabel("toolbar.save"), false);
    }
    assert.equal(storage.getItem("vekko-custom-labels-v1"), "{}");
  });

  test("labels are cut to 24 UTF-16 units without splitting a character", async () => {
    const i18n = await loaded("en");
    i18n.setCustomLabel("toolbar.open", "abcdefghijklmnopqrstuvwxyz0123");
    assert.equal(i18n.t("toolbar.open"), "abcdefghijklmnopqrstuvwx");
    i18n.setCustomLabel("toolbar.open", `${"a".repeat(23)}🥁🥁`);
    assert.equal(i18n.t("toolbar.open"), "a".repeat(23));
    i18n.setCustomLabel("toolbar.open", `${"a".repeat(22)}🥁🥁`);
    assert.equal(i18n.t("toolbar.open"), `${"a".repeat(22)}🥁`);
  });

  test("labels carry placeholders and are stored whole, one entry for all keys", async () => {
    const i18n = await loaded("en");
    i18n.setCustomLabel("sections.noteCount", "{count} hits");
    i18n.setCustomLabel("__proto__", "odd key");
    assert.equal(i18n.t("sections.noteCount", { count: 5 }), "5 hits");
    assert.equal(i18n.t("__proto__"), "odd key");
    assert.deepEqual(JSON.parse(globalThis.localStorage.getItem("vekko-custom-labels-v1")), {
      "sections.noteCount": "{count} hits",
      ["__proto__"]: "odd key",
    });
    const again = new I18nManager();
    assert.equal(again.t("__proto__"), "odd key");
  });

  const storedCases = [
    ["corrupt JSON", "{oops", false],
    ["an array", '["x"]', false],
    ["a text", '"label"', false],
    ["null", "null", false],
    ["a non-text label", '{"toolbar.save": 5}', false],
    ["a blank label", '{"toolbar.save": "  "}', false],
    ["a good label", '{"toolbar.save": "Bank"}', true],
  ];
  for (const [name, stored, used] of storedCases) {
    test(`stored labels: ${name}`, async () => {
      setBrowser({ stored: { "vekko-lang-v1": "en", "vekko-custom-labels-v1": stored } });
      installFetch();
      const i18n = new I18nManager();
      await i18n.init();
      assert.equal(i18n.t("toolbar.save"), used ? "Bank" : "Save");
      assert.equal(i18n.hasCustomLabel("toolbar.save"), used);
    });
  }

  test("resetCustomLabels forgets every label and removes the entry", async () => {
    const i18n = await loaded("en");
    const storage = globalThis.localStorage;
    storage.setItem("vekko-theme-v1", "dark");
    i18n.setCustomLabel("toolbar.save", "A");
    i18n.setCustomLabel("toolbar.open", "B");
    i18n.resetCustomLabels();
    assert.deepEqual([i18n.t("toolbar.save"), i18n.t("toolbar.open")], ["Save", "Open"]);
    assert.deepEqual([...storage.map.keys()], ["vekko-lang-v1", "vekko-theme-v1"]);
  });

  test("storage that refuses writes keeps the label for this page without an error", async () => {
    const i18n = await loaded("en");
    globalThis.localStorage.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
    i18n.setCustomLabel("toolbar.save", "Keep");
    await i18n.setLanguage("ja");
    assert.equal(i18n.t("toolbar.save"), "Keep");
  });
});

// Just enough of a document for applyDom.
function fakeElement(attributes) {
  const attrs = new Map(Object.entries(attributes));
  return {
    textContent: "markup text",
    innerHTMLWrites: 0,
    set innerHTML(_value) {
      this.innerHTMLWrites++;
    },
    getAttribute: (name) => (attrs.has(name) ? attrs.get(name) : null),
    setAttribute: (name, value) => attrs.set(name, String(value)),
    attrs,
  };
}

function fakeRoot(elements) {
  return {
    querySelectorAll(selector) {
      const name = /^\[([\w-]+)\]$/.exec(selector)[1];
      return elements.filter((el) => el.attrs.has(name));
    },
  };
}

describe("applyDom", () => {
  test("writes texts and placeholders of marked elements, as text", async () => {
    const i18n = await loaded("en");
    i18n.setCustomLabel("toolbar.open", "<b>Load</b>");
    const status = fakeElement({ "data-i18n": "footer.ready" });
    const open = fakeElement({ "data-i18n": "toolbar.open" });
    const input = fakeElement({ "data-i18n-placeholder": "rename.placeholder" });
    const unmarked = fakeElement({ "data-i18n": "" });
    const missing = fakeElement({ "data-i18n": "no.such.key" });
    i18n.applyDom(fakeRoot([status, open, input, unmarked, missing]));
    assert.equal(status.textContent, "MIDI Ready (Click pads or hit physical pads to play)");
    assert.equal(open.textContent, "<b>Load</b>");
    assert.equal(input.attrs.get("placeholder"), "Enter custom name (max 24 chars)");
    assert.equal(input.textContent, "markup text");
    assert.equal(unmarked.textContent, "markup text");
    assert.equal(missing.textContent, "no.such.key");
    assert.equal(open.innerHTMLWrites, 0);
  });

  test("a missing root is skipped", async () => {
    const i18n = await loaded("en");
    i18n.applyDom(null);
    i18n.applyDom({});
    i18n.applyDom();
  });
});

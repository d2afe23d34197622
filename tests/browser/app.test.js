// The controller in Chromium with the fake bridge: start-up and restore, pads,
// kits and palette, drag and drop, renaming, knobs.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { startApp, useBrowser } from "./harness.js";
import { DEFAULT_KNOBS, DEFAULT_PADS, SOUND_KITS, STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const READY = {
  ja: "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）",
  en: "MIDI Ready (Click pads or hit physical pads to play)",
};
const DEFAULT_KNOB_TEXTS = ["85%", "20.0kHz", "Q 0.8", "100 BPM", "1.00x", "100%"];

const env = useBrowser();

const start = (options) => startApp(env, options);

const storedProject = (page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEYS.PROJECT);

const statusText = (page) => page.textContent("#last-event");

const padFaces = (page) =>
  page.$$eval(".pad-btn", (els) =>
    els.map((el) => ({
      id: el.dataset.padId,
      top: [...el.querySelectorAll(".pad-top span")].map((s) => s.textContent),
      name: el.querySelector(".pad-name").textContent,
    })),
  );

const knobTexts = (page) => page.$$eval(".knob-val", (els) => els.map((el) => el.textContent));

const padOf = (page, id) => page.evaluate((padId) => window.vekkoApp.padById(padId), id);

async function centreOf(page, selector) {
  const target = page.locator(selector);
  await target.scrollIntoViewIfNeeded();
  const box = await target.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// A mouse drag in steps, so the page sees the 6 px threshold pass.
async function dragMouse(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
}

async function openPalette(page) {
  await page.click("#palette-drawer-handle");
  await page.waitForFunction(
    () => getComputedStyle(document.getElementById("sound-drawer")).opacity === "1",
  );
}

describe("start-up and restore", () => {
  test("a first start on empty storage shows the defaults", TIMEOUT, async () => {
    const { page, context, errors } = await start();
    const faces = await padFaces(page);
    assert.deepEqual(
      faces.map((f) => f.id),
      DEFAULT_PADS.map((p) => p.id),
    );
    assert.deepEqual(faces[0], { id: "pad13", top: ["Pad 13", "Note 48"], name: "Crash" });
    assert.deepEqual(faces[12], { id: "pad1", top: ["Pad 1", "Note 36"], name: "Bass Drum" });
    assert.deepEqual(await knobTexts(page), DEFAULT_KNOB_TEXTS);
    assert.deepEqual(
      await page.$$eval(".knob-card", (els) =>
        els.map((el) => [
          el.querySelector(".knob-target").value,
          el.querySelector(".knob-cc").textContent,
        ]),
      ),
      DEFAULT_KNOBS.map((k) => [k.target, `CC ${k.cc}`]),
    );

    assert.equal(await page.inputValue("#bpm-input"), "100");
    assert.equal(await page.inputValue("#bars-select"), "2");
    assert.equal(await page.textContent("#metronome-label"), "ON");
    assert.ok(await page.$eval("#metronome-toggle", (el) => el.classList.contains("active-mode")));
    assert.equal(await page.inputValue("#quantize-grid-select"), "1/16");
    assert.match(await page.textContent("#auto-quantize-label"), /: OFF$/);
    assert.ok(
      !(await page.$eval("#auto-quantize-toggle", (el) => el.classList.contains("active-mode"))),
    );

    const title = "Vekko v0.1.5 — 無題プロジェクト";
    assert.equal(await page.title(), title);
    assert.equal(await page.evaluate(() => window.__fakeShell.titles.at(-1)), title);
    const lang = await page.evaluate(() => window.vekkoApp.i18n.lang);
    assert.equal(await statusText(page), READY[lang]);

    // The audio graph is built after the first paint, without any input, so the
    // first hit costs what every other hit costs; nothing is written by starting.
    await page.waitForFunction(() => window.vekkoApp.audio.ctx !== null);
    assert.equal(await page.textContent("#audio-state"), "Audio: Ready");
    assert.equal(await storedProject(page), null);

    const kitOptions = await page.$$eval("#kit-select option", (els) =>
      els.map((el) => [el.value, el.textContent]),
    );
    assert.equal(kitOptions.length, SOUND_KITS.length + 1);
    assert.deepEqual(kitOptions[0], ["analog", "Analog (16)"]);
    assert.deepEqual(kitOptions[2], ["chiptune", "8-Bit (8)"]);
    assert.deepEqual(kitOptions.at(-1), ["all", lang === "ja" ? "すべて (91)" : "All (91)"]);
    assert.equal(await page.inputValue("#kit-select"), "analog");
    assert.equal(await page.locator(".sound-chip").count(), 16);

    // A document that is not an object is refused and changes nothing.
    const applied = await page.evaluate(() =>
      [null, 42, "text"].map((doc) => window.vekkoApp.applyProjectData(doc)),
    );
    assert.deepEqual(applied, [false, false, false]);
    assert.equal(await page.evaluate(() => window.vekkoApp.projectName), "無題プロジェクト");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a stored project comes back; an invalid bar count keeps 2 bars", TIMEOUT, async () => {
    const pads = DEFAULT_PADS.map((p) => ({ ...p }));
    pads.find((p) => p.id === "pad1").label = '<img src=x onerror="window.__pwned=1">';
    const knobs = DEFAULT_KNOBS.map((k) => ({ ...k }));
    knobs[0].norm = 0.8;
    const project = {
      version: 1,
      projectName: "Night <b>Set</b>",
      bpm: 120,
      bars: 3,
      metronomeOn: false,
      quantizeGrid: "1/8",
      autoQuantize: true,
      masterVolume: 120,
      knobs,
      pads,
      events: [
        { beatPos: 1.5, padId: "pad1", synth: "kick", label: "x", color: "#d45b52", vel: 90 },
      ],
    };
    const { page, context, errors } = await start({
      storage: { [STORAGE_KEYS.PROJECT]: JSON.stringify(project) },
    });
    const state = await page.evaluate(() => {
      const { sequencer, audio } = window.vekkoApp;
      return {
        bars: sequencer.bars,
        bpm: sequencer.bpm,
        metronomeOn: sequencer.metronomeOn,
        events: sequencer.recordedEvents.length,
        masterVolume: audio.masterVolume,
      };
    });
    assert.deepEqual(state, {
      bars: 2,
      bpm: 120,
      metronomeOn: false,
      events: 1,
      masterVolume: 120,
    });
    assert.equal(await page.inputValue("#bars-select"), "2");
    assert.equal(await page.inputValue("#bpm-input"), "120");
    assert.equal(await page.textContent("#metronome-label"), "OFF");
    assert.equal(await page.inputValue("#quantize-grid-select"), "1/8");
    assert.match(await page.textContent("#auto-quantize-label"), /: ON$/);
    assert.equal(await page.textContent("#master-volume-val"), "120%");
    // Knob positions come back as stored, whatever the parameter says.
    assert.equal((await knobTexts(page))[0], "120%");
    assert.equal(await page.title(), "Vekko v0.1.5 — Night <b>Set</b>");

    const face = (await padFaces(page)).find((f) => f.id === "pad1");
    assert.equal(face.name, project.pads[12].label);
    assert.equal(await page.locator("#pads-grid img, #pads-grid b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("only the legacy pad list: the pads come back, nothing else", TIMEOUT, async () => {
    const pads = DEFAULT_PADS.map((p) => ({ ...p }));
    Object.assign(pads[12], { label: "Old Kick", key: "q", synth: "subKick" });
    const { page, context } = await start({
      storage: { [STORAGE_KEYS.LEGACY_PADS]: JSON.stringify(pads) },
    });
    const face = (await padFaces(page)).find((f) => f.id === "pad1");
    assert.deepEqual(face, { id: "pad1", top: ["Pad 1 / Q", "Note 36"], name: "Old Kick" });
    assert.equal((await padOf(page, "pad1")).synth, "subKick");
    assert.equal(await page.inputValue("#bpm-input"), "100");
    assert.deepEqual(await knobTexts(page), DEFAULT_KNOB_TEXTS);
    assert.equal(await page.title(), "Vekko v0.1.5 — 無題プロジェクト");
    await context.close();
  });
});

describe("pads", () => {
  test("a press sounds at once, lights the pad and wakes the audio", TIMEOUT, async () => {
    const { page, context } = await start();
    // One log of sounds, light changes and releases, in the order they happen.
    await page.evaluate(() => {
      const { audio } = window.vekkoApp;
      const original = audio.triggerSynth.bind(audio);
      const log = (window.__log = []);
      audio.triggerSynth = (voice, vel, time) => {
        log.push({ what: `sound ${voice} ${vel}` });
        return original(voice, vel, time);
      };
      const pad = document.querySelector('[data-pad-id="pad1"]');
      new MutationObserver(() => {
        const lit = pad.classList.contains("active");
        if (lit !== (log.findLast((e) => e.what.startsWith("light"))?.what === "light on")) {
          log.push({ what: lit ? "light on" : "light off", at: performance.now() });
        }
      }).observe(pad, { attributes: true, attributeFilter: ["class"] });
      window.addEventListener("pointerup", () => log.push({ what: "release" }));
    });
    const pad1 = await centreOf(page, '[data-pad-id="pad1"]');
    await page.mouse.move(pad1.x, pad1.y);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__log.some((e) => e.what === "light off"));
    const log = await page.evaluate(() => window.__log);
    const order = log.map((e) => e.what);
    // Sound and light come with the press; the light goes out by itself later.
    assert.deepEqual(order.slice(0, 2), ["sound kick 110", "light on"]);
    assert.deepEqual(
      order.filter((w) => w !== "release"),
      ["sound kick 110", "light on", "light off"],
    );
    const on = log.find((e) => e.what === "light on").at;
    const off = log.find((e) => e.what === "light off").at;
    assert.ok(off - on >= 100, `lit for ${off - on} ms`);
    assert.equal(await page.textContent("#audio-state"), "Audio: Ready");
    assert.ok(await page.evaluate(() => window.vekkoApp.audio.ctx !== null));
    // Not recording: nothing to autosave.
    assert.equal(await storedProject(page), null);
    await context.close();
  });

  test("a hit the sequencer records is autosaved at once", TIMEOUT, async () => {
    const { page, context } = await start();
    await page.evaluate(() => {
      const { sequencer } = window.vekkoApp;
      sequencer.recordEvent = (pad, vel) => {
        sequencer.recordedEvents.push({ beatPos: 0.5, padId: pad.id, synth: pad.synth, vel });
        return true;
      };
    });
    await page.click('[data-pad-id="pad2"]');
    const stored = await storedProject(page);
    assert.deepEqual(
      stored.events.map((ev) => [ev.padId, ev.vel]),
      [["pad2", 110]],
    );
    await context.close();
  });

  test("laying the 8-Bit kit changes Pads 1 to 8 by id", TIMEOUT, async () => {
    const { page, context } = await start();
    await openPalette(page);
    await page.evaluate(() => {
      const app = window.vekkoApp;
      const flash = app.flashSwapped.bind(app);
      app.flashSwapped = (ids) => {
        window.__swapped = [...ids];
        flash(ids);
      };
    });
    await page.selectOption("#kit-select", "chiptune");
    assert.equal(await page.locator(".sound-chip").count(), 8);
    // Choosing a kit to look at is not a change to the project.
    assert.equal(await storedProject(page), null);
    await page.click("#apply-kit-btn");

    const kit = SOUND_KITS.find((k) => k.id === "chiptune").items;
    const pads = await page.evaluate(() => window.vekkoApp.pads);
    for (const def of DEFAULT_PADS) {
      const pad = pads.find((p) => p.id === def.id);
      const n = Number(def.id.slice(3));
      const expected = n <= 8 ? kit[n - 1] : def;
      assert.deepEqual(
        [pad.synth, pad.label, pad.color, pad.note],
        [expected.synth, expected.label, expected.color, def.note],
        def.id,
      );
    }
    assert.equal(await statusText(page), "8-Bit キットの 8 音色を Pad 1〜8 へ割り当てました");
    assert.equal((await storedProject(page)).pads.find((p) => p.id === "pad8").synth, kit[7].synth);
    const swapped = await page.evaluate(() => window.__swapped.sort());
    assert.deepEqual(swapped, ["pad1", "pad2", "pad3", "pad4", "pad5", "pad6", "pad7", "pad8"]);

    await page.selectOption("#kit-select", "all");
    assert.equal(await page.locator(".sound-chip").count(), 91);
    assert.ok(await page.$eval("#apply-kit-btn", (el) => el.disabled));
    await context.close();
  });

  test("an autosave that fails is reported after the action's own message", TIMEOUT, async () => {
    const { page, context } = await start();
    await page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new Error("quota exceeded");
      };
    });
    await openPalette(page);
    await page.click("#apply-kit-btn");
    assert.equal(await statusText(page), "保存エラー: quota exceeded");
    await context.close();
  });
});

describe("drag and drop", () => {
  test("a chip drag starts 6 px from the press, in a straight line", TIMEOUT, async () => {
    const { page, context } = await start();
    // Each case presses at an offset from its own pad's centre, moves to the
    // centre and releases there.
    const cases = [
      { padId: "pad5", dx: 5, dy: 0, started: false },
      { padId: "pad6", dx: 6, dy: 0, started: true },
      { padId: "pad7", dx: 4, dy: 4, started: false },
      { padId: "pad8", dx: 5, dy: 4, started: true },
    ];
    const results = await page.evaluate(async (list) => {
      const app = window.vekkoApp;
      const { SOUND_DEFS } = await import("./js/constants.js");
      const sound = SOUND_DEFS.find((s) => s.synth === "chiptune:laser");
      return list.map(({ padId, dx, dy }) => {
        const rect = document
          .querySelector(`.pad-btn[data-pad-id="${padId}"]`)
          .getBoundingClientRect();
        const x = rect.left + rect.width / 2;
        const y = rect.top + rect.height / 2;
        const at = (ox, oy) => ({ clientX: x + ox, clientY: y + oy, button: 0, isPrimary: true });
        const press = new PointerEvent("pointerdown", at(-dx, -dy));
        app.startPointerDrag(press, { kind: "sound", sound }, sound.label, sound.color);
        window.dispatchEvent(new PointerEvent("pointermove", at(0, 0)));
        const ghost = document.querySelector(".drag-ghost");
        const during = {
          ghost: ghost?.textContent ?? null,
          ghostColour: ghost?.style.getPropertyValue("--ghost-color") ?? null,
          over: document.querySelector(".pad-btn.drag-over")?.dataset.padId ?? null,
        };
        window.dispatchEvent(new PointerEvent("pointerup", at(0, 0)));
        return {
          during,
          synth: app.padById(padId).synth,
          status: document.getElementById("last-event").textContent,
          leftovers: document.querySelectorAll(".drag-ghost, .drag-over").length,
          dragState: app.dragState,
        };
      });
    }, cases);
    const defaults = Object.fromEntries(DEFAULT_PADS.map((p) => [p.id, p.synth]));
    cases.forEach(({ padId, started }, i) => {
      const r = results[i];
      if (started) {
        assert.deepEqual(r.during, { ghost: "8B Laser", ghostColour: "#88669c", over: padId });
        assert.equal(r.synth, "chiptune:laser");
        assert.equal(r.status, `Pad ${padId.slice(3)} の音色を 8B Laser に変更しました`);
      } else {
        assert.deepEqual(r.during, { ghost: null, ghostColour: null, over: null }, padId);
        assert.equal(r.synth, defaults[padId]);
      }
      assert.equal(r.leftovers, 0);
      assert.equal(r.dragState, null);
    });
    const stored = (await storedProject(page)).pads;
    assert.deepEqual(
      ["pad5", "pad6", "pad7", "pad8"].map((id) => stored.find((p) => p.id === id).synth),
      ["clap", "chiptune:laser", "pedalHat", "chiptune:laser"],
    );
    await context.close();
  });

  test("a chip dragged from the palette onto a pad gives it the voice", TIMEOUT, async () => {
    const { page, context } = await start();
    await openPalette(page);
    await page.evaluate(() => {
      window.__sounds = [];
      const { audio } = window.vekkoApp;
      audio.triggerSynth = (voice, vel) => window.__sounds.push([voice, vel]);
    });
    const chip = await centreOf(page, '.sound-chip:text-is("Cowbell")');
    const pad = await centreOf(page, '[data-pad-id="pad3"]');
    await dragMouse(page, chip, pad);
    const pad3 = await padOf(page, "pad3");
    assert.deepEqual([pad3.synth, pad3.label, pad3.note], ["cowbell", "Cowbell", 38]);
    // The chip auditions at 105 on the press; the drop auditions the pad at 110.
    assert.deepEqual(await page.evaluate(() => window.__sounds), [
      ["cowbell", 105],
      ["cowbell", 110],
    ]);
    assert.equal(await statusText(page), "Pad 3 の音色を Cowbell に変更しました");
    assert.equal((await storedProject(page)).pads.find((p) => p.id === "pad3").synth, "cowbell");
    await context.close();
  });

  test("a pad dropped on another swaps voice, name and colour; notes stay", TIMEOUT, async () => {
    const { page, context } = await start();
    await dragMouse(
      page,
      await centreOf(page, '[data-pad-id="pad1"]'),
      await centreOf(page, '[data-pad-id="pad2"]'),
    );
    const pick = (p) => [p.id, p.synth, p.label, p.color, p.note];
    assert.deepEqual(pick(await padOf(page, "pad1")), [
      "pad1",
      "snare",
      "Snare Drum",
      "#4d7ea8",
      36,
    ]);
    assert.deepEqual(pick(await padOf(page, "pad2")), ["pad2", "kick", "Bass Drum", "#d45b52", 37]);
    assert.equal(
      await statusText(page),
      "Pad 1 と Pad 2 の音色を入れ替えました（Note は各位置に維持）",
    );
    const faces = await padFaces(page);
    assert.deepEqual(faces.find((f) => f.id === "pad1").top, ["Pad 1", "Note 36"]);
    assert.equal(faces.find((f) => f.id === "pad1").name, "Snare Drum");
    assert.deepEqual(
      (await storedProject(page)).pads.filter((p) => p.id === "pad1" || p.id === "pad2").map(pick),
      [
        ["pad1", "snare", "Snare Drum", "#4d7ea8", 36],
        ["pad2", "kick", "Bass Drum", "#d45b52", 37],
      ],
    );
    assert.equal(await page.locator(".drag-ghost, .drag-over, .drag-source").count(), 0);
    await context.close();
  });

  test("a pad dropped on itself or away from the pads changes nothing", TIMEOUT, async () => {
    const { page, context } = await start();
    const pad1 = await centreOf(page, '[data-pad-id="pad1"]');
    await dragMouse(page, pad1, { x: pad1.x + 30, y: pad1.y });
    await dragMouse(page, pad1, { x: pad1.x - 600, y: pad1.y });
    assert.equal((await padOf(page, "pad1")).synth, "kick");
    assert.equal(await storedProject(page), null);
    assert.equal(await page.locator(".drag-ghost, .drag-over, .drag-source").count(), 0);
    await context.close();
  });
});

describe("renaming a pad", () => {
  async function rename(page, padId) {
    await page.click(`[data-pad-id="${padId}"]`, { button: "right" });
    await page.waitForSelector("#rename-modal-backdrop.open");
    await page.waitForFunction(() => document.activeElement?.id === "rename-input");
  }

  test("a name with markup is shown literally; empty keeps, reset restores", TIMEOUT, async () => {
    const { page, context } = await start();
    await rename(page, "pad1");
    assert.equal(await page.inputValue("#rename-input"), "Bass Drum");
    const name = "<b>Kick</b> & <i>x";
    await page.fill("#rename-input", `  ${name}  `);
    await page.press("#rename-input", "Enter");
    assert.equal(await page.getAttribute("#rename-modal-backdrop", "aria-hidden"), "true");
    assert.equal((await padFaces(page)).find((f) => f.id === "pad1").name, name);
    assert.equal(await page.locator("#pads-grid b, #pads-grid i").count(), 0);
    assert.equal((await storedProject(page)).pads.find((p) => p.id === "pad1").label, name);

    await rename(page, "pad1");
    await page.fill("#rename-input", "   ");
    await page.click("#rename-save-btn");
    assert.equal((await padOf(page, "pad1")).label, name);

    await rename(page, "pad1");
    await page.fill("#rename-input", "Something else");
    await page.press("#rename-input", "Escape");
    assert.ok(!(await page.$eval("#rename-modal-backdrop", (el) => el.classList.contains("open"))));
    assert.equal((await padOf(page, "pad1")).label, name);

    await rename(page, "pad1");
    await page.click("#rename-reset-btn");
    assert.equal((await padOf(page, "pad1")).label, "Bass Drum");
    assert.equal(await page.evaluate(() => window.vekkoApp.renameTarget), null);
    await context.close();
  });
});

describe("knobs", () => {
  test("positions read as texts and set their parameters, clamped", TIMEOUT, async () => {
    const { page, context } = await start();
    const cases = [
      ["filter", 0, "200Hz"],
      ["filter", 0.5, "2.0kHz"],
      ["filter", 1, "20.0kHz"],
      ["master", 0, "0%"],
      ["master", 1.5, "150%"],
      ["resonance", 0.5, "Q 6.4"],
      ["resonance", 1, "Q 12.0"],
      ["bpm", 0, "40 BPM"],
      ["bpm", 1, "240 BPM"],
      ["decay", 0, "0.30x"],
      ["decay", 1, "2.00x"],
      ["clickvol", 0.5, "75%"],
      ["none", 0.3, "—"],
      ["no-such-target", 0.3, "—"],
    ];
    const texts = await page.evaluate(
      (list) =>
        list.map(([target, norm]) =>
          window.vekkoApp.formatKnobValue({ id: "k", target, cc: 1, norm }),
        ),
      cases,
    );
    assert.deepEqual(
      texts,
      cases.map((c) => c[2]),
    );
    const result = await page.evaluate(() => {
      const app = window.vekkoApp;
      const set = (target, norm) => {
        const knob = { id: "knobX", target, cc: 1, norm: 0.5 };
        app.applyKnobValue(knob, norm);
        return knob.norm;
      };
      const norms = [
        set("filter", 0.5),
        set("resonance", 0.5),
        set("decay", 0.5),
        set("master", -1),
      ];
      norms.push(set("bpm", 2), set("nothing-here", 0.25), set("clickvol", 0.2));
      const { audio, sequencer } = app;
      return {
        norms,
        params: [audio.filterNorm, audio.filterQ, audio.decayScale, audio.masterVolume],
        bpm: sequencer.bpm,
        click: audio.clickVolume,
        bpmField: document.getElementById("bpm-input").value,
        volumeText: document.getElementById("master-volume-val").textContent,
      };
    });
    assert.deepEqual(result, {
      norms: [0.5, 0.5, 0.5, 0, 1, 0.25, 0.2],
      params: [0.5, 6.35, 1.15, 0],
      bpm: 240,
      click: 30,
      bpmField: "240",
      volumeText: "0%",
    });
    await context.close();
  });

  test(
    "the dial draws ring, pointer and the ghost dot of a waiting controller",
    TIMEOUT,
    async () => {
      const { page, context } = await start();
      const dial = (index) =>
        page.$eval(`.knob-card[data-index="${index}"] .knob-dial`, (svg) => ({
          viewBox: svg.getAttribute("viewBox"),
          ring: ["cx", "cy", "r", "stroke-width"].map((a) =>
            svg.querySelector("circle").getAttribute(a),
          ),
          pointer: ["x1", "y1", "x2", "y2", "stroke-width", "stroke-linecap"].map((a) =>
            svg.querySelector(".knob-pointer").getAttribute(a),
          ),
          ghost: svg.querySelector(".knob-ghost")
            ? ["cx", "cy", "r"].map((a) => svg.querySelector(".knob-ghost").getAttribute(a))
            : null,
          last: svg.lastElementChild.getAttribute("class"),
        }));
      await page.evaluate(() => {
        const app = window.vekkoApp;
        app.applyKnobValue(app.knobs[0], 0);
        app.applyKnobValue(app.knobs[1], 0.5);
        Object.assign(app.getKnobPickup("knob2"), { picked: false, lastPhysNorm: 1 });
        app.renderKnobs();
      });
      const low = await dial(0);
      assert.equal(low.viewBox, "0 0 46 46");
      assert.deepEqual(low.ring, ["23", "23", "17", "4.5"]);
      assert.deepEqual(low.pointer, ["23", "23", "15.2", "30.8", "3.2", "round"]);
      assert.equal(low.ghost, null);
      const mid = await dial(1);
      assert.deepEqual(mid.pointer.slice(2, 4), ["23.0", "12.0"]);
      assert.deepEqual(mid.ghost, ["35.0", "35.0", "2.6"]);
      assert.equal(mid.last, "knob-pointer");

      // A mouse drag of that knob takes its pickup record and the dot away.
      const centre = await centreOf(page, '.knob-card[data-index="1"] .knob-dial');
      await dragMouse(page, centre, { x: centre.x, y: centre.y - 12 });
      assert.equal((await dial(1)).ghost, null);
      assert.equal(await page.evaluate(() => window.vekkoApp.knobPickupState.has("knob2")), false);
      await context.close();
    },
  );

  test("a drag of 60 px up from 0.5 reaches 1 and saves once, at release", TIMEOUT, async () => {
    const { page, context } = await start();
    await page.evaluate(async () => {
      const app = window.vekkoApp;
      app.applyKnobValue(app.knobs[0], 0.5);
      app.renderKnobs();
      const { ProjectStore } = await import("./js/project-store.js");
      const save = ProjectStore.saveToLocalStorage;
      window.__saves = 0;
      ProjectStore.saveToLocalStorage = (payload) => {
        window.__saves += 1;
        save(payload);
      };
    });
    const centre = await centreOf(page, '.knob-card[data-index="0"] .knob-dial');
    const probe = () =>
      page.evaluate(() => ({
        norm: window.vekkoApp.knobs[0].norm,
        volume: window.vekkoApp.audio.masterVolume,
        saves: window.__saves,
      }));
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x, centre.y - 30);
    assert.deepEqual(await probe(), { norm: 0.75, volume: 113, saves: 0 });
    await page.mouse.move(centre.x, centre.y - 60);
    assert.deepEqual(await probe(), { norm: 1, volume: 150, saves: 0 });
    await page.mouse.move(centre.x, centre.y - 100);
    assert.deepEqual(await probe(), { norm: 1, volume: 150, saves: 0 });
    assert.equal((await knobTexts(page))[0], "150%");
    assert.equal(await page.textContent("#master-volume-val"), "150%");
    await page.mouse.up();
    assert.equal((await probe()).saves, 1);
    assert.equal((await storedProject(page)).knobs[0].norm, 1);
    await context.close();
  });

  test("a new target takes the parameter's value; a double-click resets", TIMEOUT, async () => {
    const { page, context } = await start();
    await page.evaluate(() => {
      window.vekkoApp.sequencer.bpm = 120;
    });
    await page.selectOption('.knob-card[data-index="0"] .knob-target', "bpm");
    const switched = await page.evaluate(() => ({
      knob: window.vekkoApp.knobs[0],
      bpm: window.vekkoApp.sequencer.bpm,
    }));
    assert.deepEqual(switched, {
      knob: { id: "knob1", target: "bpm", cc: 3, norm: 0.4 },
      bpm: 120,
    });
    assert.equal((await knobTexts(page))[0], "120 BPM");
    assert.equal((await storedProject(page)).knobs[0].target, "bpm");

    // knob1's own default position (85/150) applied to the tempo.
    await page.dblclick('.knob-card[data-index="0"] .knob-dial');
    assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.bpm), 153);
    assert.equal(await page.inputValue("#bpm-input"), "153");
    assert.equal((await knobTexts(page))[0], "153 BPM");
    assert.equal((await storedProject(page)).bpm, 153);

    await page.selectOption('.knob-card[data-index="0"] .knob-target', "none");
    assert.equal((await knobTexts(page))[0], "—");
    assert.equal(await page.evaluate(() => window.vekkoApp.knobs[0].norm), 85 / 150);
    await context.close();
  });
});

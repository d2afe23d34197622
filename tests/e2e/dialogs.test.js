// The file dialogs, exports and launcher of the real program, with fake zenity
// and xdg-open first on the PATH the program inherits.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { openWithFakeDialogs } from "./fake-dialogs.js";

const TIMEOUT = { timeout: 60000 };

describe("dialogs through the real program", () => {
  let program;
  let fakes;
  let dir;
  let session;

  const answerWith = (chosen) => fakes.answerWith(chosen);
  const argsOf = (name) => fakes.argsOf(name);
  const invoke = (command, args) =>
    session.executeAsync("return window.vekkoShell.invoke(args[0], args[1]);", [command, args]);

  before(async () => {
    program = await openWithFakeDialogs("vekko-dialogs-");
    ({ fakes, session } = program);
    dir = fakes.dir;
  });

  after(async () => {
    await program?.close();
  });

  test("a project saved through the dialog opens again unchanged", TIMEOUT, async () => {
    const file = path.join(dir, "ビート 1");
    const content = JSON.stringify({ version: 1, projectName: '夜の "ループ" \\ 2' }, null, 2);
    answerWith(file);
    const saved = await invoke("save_text_dialog", { defaultName: 'a "b" \\c.vekko', content });
    assert.deepEqual(saved, { value: file });
    assert.equal(readFileSync(file, "utf8"), content);
    assert.deepEqual(argsOf("zenity").slice(0, 5), [
      "--file-selection",
      "--save",
      "--confirm-overwrite",
      "--title=プロジェクトを保存",
      '--filename=a "b" \\c.vekko',
    ]);

    const opened = await invoke("open_text_dialog");
    assert.deepEqual(opened, { value: content });
    assert.equal(argsOf("zenity")[1], "--title=プロジェクトを開く");
  });

  test("a cancelled dialog answers null and writes nothing", TIMEOUT, async () => {
    answerWith("");
    assert.deepEqual(await invoke("open_text_dialog"), { value: null });
    assert.deepEqual(
      await invoke("save_binary_dialog", { defaultName: "x.wav", data: [1, 2, 3] }),
      { value: null },
    );
    assert.deepEqual(await invoke("export_mp3_dialog", { defaultName: "x.mp3", wavData: [1] }), {
      value: null,
    });
  });

  test("a rendered loop is saved as a WAV that Python reads", TIMEOUT, async () => {
    const file = path.join(dir, "loop.wav");
    answerWith(file);
    const answer = await session.executeAsync(`
      const { AudioEngine } = await import("./js/audio-engine.js");
      const { cloneDefaultPads } = await import("./js/constants.js");
      const pads = cloneDefaultPads();
      const recordedEvents = [0, 1, 2, 3].map((beat) => ({
        beatPos: beat, padId: pads[beat].id, synth: pads[beat].synth, vel: 100,
      }));
      const bytes = await new AudioEngine().renderLoopToWavBytes({ bpm: 120, bars: 1, pads, recordedEvents });
      const path = await window.vekkoShell.invoke("save_binary_dialog", {
        defaultName: "vekko-120bpm-1bars.wav", data: Array.from(bytes),
      });
      return { path, bytes: Array.from(bytes) };`);
    assert.equal(answer.value?.path, file, JSON.stringify(answer).slice(0, 300));
    assert.deepEqual(readFileSync(file), Buffer.from(answer.value.bytes));
    const read = execFileSync(
      "python3",
      [
        "-c",
        "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())",
        file,
      ],
      { encoding: "utf8" },
    );
    // One bar of four beats at 120 bpm: 2 s of 16-bit stereo at 44100 Hz.
    assert.equal(read.trim(), "2 2 44100 88200");
    assert.equal(argsOf("zenity")[3], "--title=WAV ファイルを書き出し");
  });

  test("bytes reach the file intact, typed or listed, across slices", TIMEOUT, async () => {
    // What the page hands over, and the byte at each index i of the file:
    // (255 - i) & 255 ("down") or, for the page's pattern(), (i * 7 + 3) & 255.
    const cases = [
      ["Uint8Array of every value", "new Uint8Array(256).map((_, i) => 255 - i)", 256, "down"],
      ["empty Uint8Array", "new Uint8Array(0)", 0, "down"],
      ["list of every value", "Array.from({ length: 256 }, (_, i) => 255 - i)", 256, "down"],
      ["empty list", "[]", 0, "down"],
      ["view inside a larger buffer", "pattern(1300, 9).subarray(9)", 1291, "pattern"],
      ["ArrayBuffer", "pattern(5000, 0).buffer", 5000, "pattern"],
      ["Int16Array, as its bytes", "new Int16Array(pattern(600, 0).buffer)", 600, "pattern"],
      // Three slices on their way, the last one short.
      ["1.2 MB Uint8Array", "pattern(1234567, 0)", 1234567, "pattern"],
    ];
    const byteAt = { down: (i) => (255 - i) & 255, pattern: (i) => (i * 7 + 3) & 255 };
    for (const [name, expr, length, kind] of cases) {
      const file = path.join(dir, "bytes.bin");
      answerWith(file);
      const answer = await session.executeAsync(
        `const pattern = (n, from) => new Uint8Array(n).map((_, i) => ((i - from) * 7 + 3) & 255);
         return window.vekkoShell.invoke("save_binary_dialog", { defaultName: "b", data: ${expr} });`,
      );
      assert.deepEqual(answer, { value: file }, name);
      const expected = Buffer.from(Array.from({ length }, (_, i) => byteAt[kind](i)));
      const written = readFileSync(file);
      assert.ok(written.equals(expected), `${name}: ${written.length} bytes`);
    }
  });

  test("bytes of the wrong kind are refused with the command and key named", TIMEOUT, async () => {
    answerWith(path.join(dir, "never.bin"));
    const prefix = "invalid args `data` for command `save_binary_dialog`: ";
    const cases = [
      [[1, 256], `${prefix}element 1 is not an integer 0-255 (got 256)`],
      [[-1], `${prefix}element 0 is not an integer 0-255 (got -1)`],
      [[1.5], `${prefix}element 0 is not an integer 0-255 (got 1.5)`],
      [["2"], `${prefix}element 0 is not an integer 0-255 (got "2")`],
      ["abc", `${prefix}expected an array of integers 0-255, got a string`],
      [{ 0: 1 }, `${prefix}expected an array of integers 0-255, got an object`],
    ];
    for (const [data, error] of cases) {
      assert.deepEqual(await invoke("save_binary_dialog", { defaultName: "x", data }), { error });
    }
    // Staged bytes where text belongs.
    const staged = await session.executeAsync(
      `return window.vekkoShell.invoke("save_binary_dialog", {
         defaultName: new Uint8Array([65]), data: new Uint8Array(1) });`,
    );
    assert.deepEqual(staged, {
      error:
        "invalid args `defaultName` for command `save_binary_dialog`: expected a string, got staged bytes",
    });
    // Requests to the staging that the bridge never makes.
    const refused = await session.executeAsync(
      `const send = async (query, init) => {
         const response = await fetch("vekko://app/bytes" + query, init);
         return [response.status, (await response.json()).error ?? null];
       };
       const post = (query, length) => send(query, { method: "POST", body: new Uint8Array(length) });
       const { id } = await (await fetch("vekko://app/bytes?size=2", { method: "POST" })).json();
       return { id, answers: [
         await send("?size=2", { method: "GET" }),
         await post("?offset=0", 1),
         await post("?id=" + id + "&offset=0", 1),
         await post("?id=" + id + "&offset=0", 1),
         await post("?id=" + id + "&offset=1", 2),
         await post("?id=" + id + "&offset=3", 0),
       ] };`,
    );
    const { id, answers } = refused.value;
    assert.deepEqual(answers, [
      [405, "staging takes POST requests"],
      [400, "staging needs a size, or an id and an offset"],
      [200, null],
      [400, `StagedBytes::append: staging ${id} already holds byte 0`],
      [400, "more bytes than the staging has room for there"],
      [400, `StagedBytes::append: offset 3 is past the end of staging ${id} (2 bytes)`],
    ]);
    assert.equal(existsSync(path.join(dir, "never.bin")), false);
  });

  test("an MP3 export runs the real encoder and leaves no temporary file", TIMEOUT, async () => {
    const wav = path.join(dir, "loop.wav");
    assert.ok(existsSync(wav), "the WAV of the test before");
    const file = path.join(dir, "loop.mp3");
    answerWith(file);
    const answer = await invoke("export_mp3_dialog", {
      defaultName: "loop.mp3",
      wavData: Array.from(readFileSync(wav)),
    });
    assert.deepEqual(answer, { value: file });
    const codec = execFileSync(
      "ffprobe",
      ["-v", "error", "-show_entries", "stream=codec_name,bit_rate", "-of", "csv=p=0", file],
      { encoding: "utf8" },
    );
    assert.equal(codec.trim(), "mp3,320000");
    const leftovers = execFileSync("find", [dir, "-name", "vekko-export-*"], { encoding: "utf8" });
    assert.equal(leftovers, "");
  });

  test("web addresses go to the opener; other schemes are refused", TIMEOUT, async () => {
    const url = "https://vekko.app/vekko/?from=about&x=1";
    assert.deepEqual(await invoke("open_external_url", { url }), { value: null });
    // Not waited for by the shell: the fake may finish a moment after the answer.
    for (let i = 0; i < 50 && !existsSync(path.join(dir, "xdg-open.done")); i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(argsOf("xdg-open"), [url, ""]);
    for (const refused of ["HTTPS://vekko.app/", "ftp://vekko.app/", "/etc/passwd"]) {
      assert.deepEqual(await invoke("open_external_url", { url: refused }), {
        error: "許可されていないURLスキームです",
      });
    }
  });
});

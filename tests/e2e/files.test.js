// Project files and audio exports through the toolbar of the real program: a
// one-bar loop saved, reset away, opened again, then written as WAV, MP3, AAC
// and MIDI. Fake zenity answers the dialogs; the real ffmpeg encodes and the
// real timidity plays the MIDI file.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { openWithFakeDialogs } from "./fake-dialogs.js";
import { readMidiFiles } from "../js/midi-reader.js";
import { startDriver, until } from "./webdriver.js";

const TIMEOUT = { timeout: 60000 };
const BPM = 120;
const BARS = 1;
const LOOP_SECONDS = (60 / BPM) * 4 * BARS;
const SAMPLE_RATE = 44100;
// The first hit comes after a stretch the render must leave silent.
const HITS = [
  { padId: "pad1", beatPos: 0.5 },
  { padId: "pad2", beatPos: 1 },
  { padId: "pad3", beatPos: 2 },
  { padId: "pad4", beatPos: 3 },
];
const DOT = ".timeline-note-dot";
const PROJECT_FILE = "夜 ループ.vekko";
// The default pads' notes of pad1 to pad4.
const HIT_NOTES = [36, 37, 38, 39];

// Peaks of a 16-bit WAV file, as fractions of full scale: of the stretch
// before the first of the hit times (seconds) given, and of the 50 ms after each.
const PEAKS_SCRIPT = `
import json, struct, sys, wave
w = wave.open(sys.argv[1])
frames = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
rate = w.getframerate()
channels = w.getnchannels()
def peak(start, end):
    part = samples[int(start * rate) * channels:int(end * rate) * channels]
    return max((abs(s) for s in part), default=0) / 32768
hits = [float(t) for t in sys.argv[2:]]
print(json.dumps({
    "format": [channels, w.getsampwidth(), rate, w.getnframes()],
    "before": peak(0, hits[0] - 0.01),
    "hits": [peak(t, t + 0.05) for t in hits],
}))`;
const HIT_SECONDS = HITS.map((hit) => String((hit.beatPos * 60) / BPM));
const wavPeaks = (file) =>
  JSON.parse(
    execFileSync("python3", ["-c", PEAKS_SCRIPT, file, ...HIT_SECONDS], { encoding: "utf8" }),
  );

// An MP3 or AAC file decoded by ffmpeg into a 16-bit WAV file beside it.
function decodedWav(file) {
  const wav = `${file}.wav`;
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", file, "-c:a", "pcm_s16le", wav]);
  return wav;
}

// An encoder pads the ends to whole codec frames and ffprobe counts the
// padding, so encoded files may run up to two frames long; WAV is exact.
const EXPORTS = [
  { format: "WAV", button: "#export-wav", ext: "wav", codec: "pcm_s16le", frame: 0 },
  { format: "MP3", button: "#export-mp3", ext: "mp3", codec: "mp3", frame: 1152 },
  { format: "AAC (M4A)", button: "#export-aac", ext: "m4a", codec: "aac", frame: 1024 },
];

describe("project files and exports through the toolbar", () => {
  let program;
  let fakes;
  let session;
  // The hits as the page holds them: what the file must carry.
  let recorded;

  const events = () => session.execute("return window.vekkoApp.sequencer.recordedEvents;");
  // Answers the dialog with `name` in the temporary folder, clicks `button`
  // on a blank status line and waits for the outcome's text, past `busy` ones.
  const throughDialog = async (button, name, busy = null) => {
    const file = path.join(fakes.dir, name);
    fakes.answerWith(file);
    await session.execute("window.vekkoApp.setStatus('');");
    await session.click(button);
    const status = await until(
      // WebDriver's visible text of this clipped line comes back empty.
      () => session.execute("return document.getElementById('last-event').textContent;"),
      (s) => s !== "" && !(busy && s.startsWith(busy)),
      `status after ${button}`,
      30000,
    );
    return { file, status };
  };

  before(async () => {
    program = await openWithFakeDialogs("vekko-files-");
    ({ fakes, session } = program);

    await session.click(`#bars-select option[value="${BARS}"]`);
    const bpm = await session.find("#bpm-input");
    await session.cmd("POST", `/element/${bpm}/clear`, {});
    await session.cmd("POST", `/element/${bpm}/value`, { text: `${BPM}\uE007` });
    await session.click("#metronome-toggle");
    await session.click('#quantize-grid-select option[value="1/8"]');
    await session.execute(
      `for (const { padId, beatPos } of arguments[0]) window.vekkoApp.addEvent(padId, beatPos);`,
      [HITS],
    );
    recorded = await events();
  });

  after(async () => {
    await program?.close();
  });

  test("tempo and bars entered in the transport bar reach the loop", TIMEOUT, async () => {
    const seq = await session.execute(
      "const s = window.vekkoApp.sequencer; return { bpm: s.bpm, bars: s.bars };",
    );
    assert.deepEqual(seq, { bpm: BPM, bars: BARS });
    assert.deepEqual(
      recorded.map(({ padId, beatPos }) => ({ padId, beatPos })),
      HITS,
    );
    assert.equal(await session.count(DOT), HITS.length);
  });

  test("a saved project comes back after a reset, without history", TIMEOUT, async () => {
    const name = PROJECT_FILE;
    const { file, status } = await throughDialog("#save-project", name);
    assert.equal(status, `プロジェクトを保存しました: ${name}`);
    assert.ok(fakes.argsOf("zenity").includes(`--filename=vekko-${BPM}bpm-${BARS}bars.vekko`));
    const text = readFileSync(file, "utf8");
    const doc = JSON.parse(text);
    assert.equal(text, JSON.stringify(doc, null, 2));
    assert.equal(doc.bpm, BPM);
    assert.equal(doc.bars, BARS);
    assert.deepEqual(doc.events, recorded);
    const title = await session.title();
    assert.ok(title.endsWith(` — ${name}`), title);

    await session.click("#top-drawer-handle");
    // The drawer slides open: its button takes clicks once it is in view.
    const clicked = await until(
      () =>
        session.click("#reset-map").then(
          () => "clicked",
          (err) => err.webdriver?.error,
        ),
      (outcome) => outcome !== "element not interactable",
      "the reset button",
    );
    assert.equal(clicked, "clicked");
    await until(
      () => session.count(DOT),
      (n) => n === 0,
      "dots after the reset",
    );
    assert.deepEqual(await events(), []);
    assert.equal(await session.property("#bpm-input", "value"), "100");

    // A hit added after the reset leaves an undo step that opening must drop.
    await session.execute("window.vekkoApp.addEvent('pad5', 2.5);");
    assert.equal(await session.property("#undo-btn", "disabled"), false);

    const opened = await throughDialog("#open-project", name);
    assert.equal(
      opened.status,
      `プロジェクトを読み込みました（BPM ${BPM} / ${BARS}小節 / ${HITS.length}音）`,
    );
    assert.equal(fakes.argsOf("zenity")[1], "--title=プロジェクトを開く");
    assert.deepEqual(await events(), recorded);
    assert.equal(await session.count(DOT), HITS.length);
    assert.equal(await session.property("#undo-btn", "disabled"), true);
    assert.equal(await session.property("#bpm-input", "value"), String(BPM));
    assert.equal(await session.property("#bars-select", "value"), String(BARS));
  });

  test("the saved file opens as the same project in a fresh start", TIMEOUT, async () => {
    const file = path.join(fakes.dir, PROJECT_FILE);
    const saved = JSON.parse(readFileSync(file, "utf8"));
    const fresh = await startDriver(fakes.env);
    try {
      const s = await fresh.newSession();
      await s.waitForPage();
      assert.equal(await s.count(DOT), 0);
      fakes.answerWith(file);
      await s.click("#open-project");
      await until(
        () => s.execute("return document.getElementById('last-event').textContent;"),
        (text) => text.startsWith("プロジェクトを読み込みました"),
        "status after opening",
      );
      // Opening autosaves: the stored project is the document the page now holds.
      const stored = await s.execute("return localStorage.getItem('vekko-project-v1');");
      assert.deepEqual(JSON.parse(stored), saved);
      assert.equal(await s.count(DOT), HITS.length);
      assert.equal(await s.title(), `Vekko v0.1.5 — ${saved.projectName}`);
      assert.equal(await s.property("#metronome-label", "textContent"), "OFF");
      await s.close().catch(() => {});
    } finally {
      await fresh.stop();
    }
  });

  for (const { format, button, ext, codec, frame } of EXPORTS) {
    test(`${format} export writes the loop at 44.1 kHz stereo`, TIMEOUT, async () => {
      const name = `loop.${ext}`;
      const { file, status } = await throughDialog(button, name, `${format} をレンダリング中`);
      assert.equal(status, `${format} を書き出しました: ${name}`);
      assert.ok(fakes.argsOf("zenity").includes(`--filename=vekko-${BPM}bpm-${BARS}bars.${ext}`));

      const probe = JSON.parse(
        execFileSync(
          "ffprobe",
          [
            "-v",
            "error",
            "-show_entries",
            "stream=codec_name,sample_rate,channels:format=duration",
            "-of",
            "json",
            file,
          ],
          { encoding: "utf8" },
        ),
      );
      assert.deepEqual(probe.streams, [{ codec_name: codec, sample_rate: "44100", channels: 2 }]);
      const extra = Number(probe.format.duration) - LOOP_SECONDS;
      assert.ok(
        extra > -1e-6 && extra <= (2 * frame) / SAMPLE_RATE + 1e-6,
        `${probe.format.duration} s for a ${LOOP_SECONDS} s loop`,
      );
      // The encoders read the loop from a temporary WAV in TMPDIR.
      assert.deepEqual(
        readdirSync(fakes.dir).filter((n) => n.startsWith("vekko-export-")),
        [],
      );

      // Sound at every hit and none before the first, as ffmpeg decodes it;
      // the codecs' start padding is trimmed, so the hits keep their times.
      const read = wavPeaks(frame === 0 ? file : decodedWav(file));
      const [channels, width, rate, frames] = read.format;
      assert.deepEqual([channels, width, rate], [2, 2, SAMPLE_RATE]);
      const expectedFrames = LOOP_SECONDS * SAMPLE_RATE;
      assert.ok(frames >= expectedFrames && frames <= expectedFrames + 2 * frame, `${frames}`);
      assert.ok(read.before < 0.001, JSON.stringify(read));
      for (const level of read.hits) {
        assert.ok(level > 0.05, JSON.stringify(read));
      }
    });
  }

  test("the exported WAV holds exactly the bytes the render gave", TIMEOUT, async () => {
    // Keeps what the engine hands over for this one export.
    await session.execute(`
      const audio = window.vekkoApp.audio;
      const render = audio.renderLoopToWavBytes;
      audio.renderLoopToWavBytes = async function keep(params) {
        audio.renderLoopToWavBytes = render;
        window.__renderedWav = await render.call(this, params);
        return window.__renderedWav;
      };`);
    const { file, status } = await throughDialog(
      "#export-wav",
      "exact.wav",
      "WAV をレンダリング中",
    );
    assert.equal(status, "WAV を書き出しました: exact.wav");
    const rendered = await session.execute("return Array.from(window.__renderedWav);");
    assert.equal(rendered.length, 44 + LOOP_SECONDS * SAMPLE_RATE * 4);
    assert.ok(readFileSync(file).equals(Buffer.from(rendered)));
  });

  test("the MIDI export holds the loop's notes and a synthesiser plays them", TIMEOUT, async () => {
    const name = "loop.mid";
    const { file, status } = await throughDialog("#export-midi", name);
    assert.equal(status, `MIDI を書き出しました: ${name}`);
    assert.ok(fakes.argsOf("zenity").includes(`--filename=vekko-${BPM}bpm-${BARS}bars.mid`));

    const [midi] = readMidiFiles([readFileSync(file)]);
    const [track] = midi.tracks;
    const projectName = await session.execute("return window.vekkoApp.projectName;");
    assert.deepEqual(
      track.filter((m) => m.type === "track_name").map((m) => m.name),
      [projectName],
    );
    assert.deepEqual(
      track.filter((m) => m.type === "note_on").map((m) => [m.tick, m.channel, m.note]),
      HITS.map((hit, i) => [hit.beatPos * 480, 10, HIT_NOTES[i]]),
    );
    assert.ok(Math.abs(midi.seconds - LOOP_SECONDS) < 1e-6, `${midi.seconds} s`);

    // Played headless into a WAV file with the General MIDI sound font, from
    // the file's start: timidity would drop the silence before the first note.
    const played = path.join(fakes.dir, "loop-midi.wav");
    execFileSync("timidity", ["-Ow", "--preserve-silence", "-o", played, file], {
      encoding: "utf8",
    });
    const read = wavPeaks(played);
    assert.ok(read.before < 0.001, JSON.stringify(read));
    for (const level of read.hits) {
      assert.ok(level > 0.05, JSON.stringify(read));
    }
  });
});

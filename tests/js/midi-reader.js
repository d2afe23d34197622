// Reads Standard MIDI Files back with a MIDI library of another language
// (Python's mido, the Debian package python3-mido), so a test does not check
// our writer with our own idea of the format.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";

// mido comes as a Debian package: Debian's interpreter has it, another one
// first on the PATH (pyenv and the like) may not.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Each file's type, ticks per beat, length in seconds and its tracks' messages
// with absolute tick positions; channels counted from 1, texts decoded as UTF-8.
const SCRIPT = `
import base64, io, json, sys, mido
def message(msg, tick):
    d = msg.dict()
    d.pop("time")
    if "channel" in d:
        d["channel"] += 1
    if msg.type == "track_name":
        d["name"] = msg.name.encode("latin1").decode("utf-8")
    d["tick"] = tick
    return d
def read(data):
    f = mido.MidiFile(file=io.BytesIO(base64.b64decode(data)))
    tracks = []
    for track in f.tracks:
        tick = 0
        messages = []
        for msg in track:
            tick += msg.time
            messages.append(message(msg, tick))
        tracks.append(messages)
    return {"type": f.type, "ticksPerBeat": f.ticks_per_beat, "seconds": f.length, "tracks": tracks}
print(json.dumps([read(data) for data in json.load(sys.stdin)]))
`;

// files: byte arrays. Answers one reading per file; throws mido's error for a
// file it cannot read.
export function readMidiFiles(files) {
  const input = JSON.stringify(files.map((bytes) => Buffer.from(bytes).toString("base64")));
  return JSON.parse(execFileSync(PYTHON, ["-c", SCRIPT], { input, encoding: "utf8" }));
}

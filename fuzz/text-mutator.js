// Mutations of project files: byte edits of the text, as libFuzzer makes them,
// and edits of the parsed document's tree, which reach the reader's rules far
// more often than random bytes that mostly break the JSON.
const TOKENS = [
  '"version"',
  '"projectName"',
  '"bpm"',
  '"bars"',
  '"metronomeOn"',
  '"quantizeGrid"',
  '"autoQuantize"',
  '"masterVolume"',
  '"filterNorm"',
  '"filterQ"',
  '"decayScale"',
  '"clickVolume"',
  '"knobs"',
  '"pads"',
  '"events"',
  '"id"',
  '"label"',
  '"note"',
  '"color"',
  '"synth"',
  '"key"',
  '"target"',
  '"cc"',
  '"norm"',
  '"beatPos"',
  '"padId"',
  '"vel"',
  '"__proto__"',
  '"constructor"',
  '"toJSON"',
  "null",
  "true",
  "false",
  "[]",
  "{}",
  "-0",
  "1e308",
  "5e-324",
  "0.5",
  "127",
  "128",
  "-1",
  '"#fff"',
  '"url(x)"',
  '"1/16T"',
  '"\\ud800"',
  '"\\u0000"',
  "\ufeff",
  "\u3000",
  ",",
  ":",
];

// Values a field may be swapped for: each type, each edge the rules care about.
const VALUES = [
  null,
  true,
  false,
  0,
  -0,
  1,
  2,
  3,
  4,
  0.5,
  -1,
  39.5,
  120.5,
  240.49,
  1e308,
  -1e308,
  5e-324,
  127,
  128,
  15.999999,
  16,
  "",
  " ",
  "\u3000name\n",
  "120",
  "#d45b52",
  "#GGG",
  "url(https://x)",
  "1/16T",
  "1/12",
  "pad1",
  "pad16",
  "kick",
  "electro:kick",
  "\ud800",
  [],
  {},
  [1, 2, 3, 4],
];

const KEYS = TOKENS.filter((t) => t.startsWith('"')).map((t) => JSON.parse(t));

// A small deterministic generator, so a run can be repeated from its seed.
export class Random {
  constructor(seed) {
    this.state = seed >>> 0 || 1;
  }
  next() {
    // xorshift32
    let x = this.state;
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    this.state = x >>> 0;
    return this.state;
  }
  below(n) {
    return n <= 0 ? 0 : this.next() % n;
  }
  pick(list) {
    return list[this.below(list.length)];
  }
}

const encoder = new TextEncoder();
const lossy = new TextDecoder("utf-8", { ignoreBOM: true });

function byteEdit(bytes, rnd, other) {
  const out = Array.from(bytes);
  const at = rnd.below(out.length + 1);
  switch (rnd.below(7)) {
    case 0:
      if (out.length) {
        out[rnd.below(out.length)] ^= 1 << rnd.below(8);
      }
      break;
    case 1:
      out.splice(at, 0, rnd.below(256));
      break;
    case 2:
      out.splice(at, 1 + rnd.below(16));
      break;
    case 3: {
      const from = rnd.below(out.length + 1);
      out.splice(at, 0, ...out.slice(from, from + 1 + rnd.below(64)));
      break;
    }
    case 4:
      out.splice(at, 0, ...encoder.encode(rnd.pick(TOKENS)));
      break;
    case 5: {
      // Splice: this input's head, another's tail.
      const from = rnd.below(other.length + 1);
      out.splice(at, out.length - at, ...other.slice(from));
      break;
    }
    default:
      out.splice(at, 1, ...encoder.encode(String(rnd.pick(VALUES))));
  }
  return Uint8Array.from(out);
}

// Every container in the tree with the key or index of each child.
function places(root) {
  const found = [];
  const walk = (node, depth) => {
    if (node === null || typeof node !== "object" || depth > 40) {
      return;
    }
    for (const key of Object.keys(node)) {
      found.push([node, key]);
      walk(node[key], depth + 1);
    }
  };
  walk(root, 0);
  return found;
}

// An own field even for "__proto__", which plain assignment would take as the prototype.
function setField(record, key, value) {
  Object.defineProperty(record, key, {
    value,
    enumerable: true,
    writable: true,
    configurable: true,
  });
}

function nest(value, depth) {
  let nested = value;
  for (let i = 0; i < depth; i++) {
    nested = i % 2 ? [nested] : { deep: nested };
  }
  return nested;
}

function treeEdit(doc, rnd) {
  const all = places(doc);
  if (all.length === 0) {
    return rnd.pick(VALUES);
  }
  const [parent, key] = rnd.pick(all);
  const isList = Array.isArray(parent);
  switch (rnd.below(8)) {
    case 0:
      parent[key] = structuredClone(rnd.pick(VALUES));
      break;
    case 1:
      if (isList) {
        parent.splice(Number(key), 1);
      } else {
        delete parent[key];
      }
      break;
    case 2:
      if (isList) {
        parent.splice(Number(key), 0, structuredClone(parent[key]));
      } else {
        setField(parent, rnd.pick(KEYS), structuredClone(parent[key]));
      }
      break;
    case 3:
      if (typeof parent[key] === "number") {
        parent[key] = rnd.pick([(n) => n + 1, (n) => n - 1, (n) => n * 10, (n) => n / 3])(
          parent[key],
        );
      } else {
        parent[key] = structuredClone(rnd.pick(VALUES));
      }
      break;
    case 4:
      parent[key] = nest(parent[key], 1 + rnd.below(40));
      break;
    case 5:
      if (isList) {
        parent.length = rnd.below(parent.length + 1);
      } else {
        parent[key] = [parent[key]];
      }
      break;
    case 6:
      // Whole lists grown, which the autosave's memo of hit texts works on.
      if (isList) {
        const copies = 1 + rnd.below(100);
        for (let i = 0; i < copies; i++) {
          parent.push(structuredClone(parent[rnd.below(parent.length)]));
        }
      }
      break;
    default:
      if (!isList) {
        setField(parent, rnd.pick(KEYS), structuredClone(rnd.pick(VALUES)));
      }
  }
  return doc;
}

// A JSON text of `doc`, compact or indented, and now and then with a member
// written twice, which JSON.parse resolves to the last.
function writeTree(doc, rnd) {
  let text = JSON.stringify(doc, null, rnd.below(2) ? 2 : 0) ?? "null";
  if (rnd.below(8) === 0 && text.startsWith("{") && text.length > 2) {
    text = `{"${rnd.pick(KEYS)}":${JSON.stringify(rnd.pick(VALUES))},${text.slice(1)}`;
  }
  return text;
}

// One mutation of `bytes`, using `other` for splices; answers new bytes.
export function mutate(bytes, other, rnd, maxLength) {
  let out = bytes;
  const rounds = 1 + rnd.below(4);
  for (let i = 0; i < rounds; i++) {
    let doc;
    if (rnd.below(3) !== 0) {
      try {
        doc = JSON.parse(lossy.decode(out));
      } catch {
        doc = undefined;
      }
    }
    out =
      doc === undefined
        ? byteEdit(out, rnd, other)
        : encoder.encode(writeTree(treeEdit(doc, rnd), rnd));
  }
  return out.length > maxLength ? out.slice(0, maxLength) : out;
}

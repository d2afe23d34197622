// The page's access to the shell, injected before the page's first script.
(() => {
  "use strict";
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();

  // Byte arguments (exports) never take a text form: they go ahead of their
  // call as request bodies to the shell's own scheme, and the call names them
  // by id. The web view holds two copies of a body on its way to the shell,
  // so the bytes go a slice at a time, at most two slices under way: the
  // shell's peak stays near 1.5 copies of the bytes (a 4 MB WAV in one body
  // costs three), and the second slice travels while the shell takes the first.
  const STAGING_URL = "vekko://app/bytes";
  const SLICE_BYTES = 512 * 1024;
  const SLICES_UNDER_WAY = 2;

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);

  const asUint8Array = (value) =>
    ArrayBuffer.isView(value)
      ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
      : new Uint8Array(value);

  const stagingRequest = async (query, body) => {
    const response = await fetch(`${STAGING_URL}?${query}`, { method: "POST", body });
    const answer = await response.json();
    if (!response.ok) {
      throw answer.error;
    }
    return answer;
  };

  // Answers the staging's id once all of `bytes` is in the shell.
  const stage = async (bytes) => {
    const { id } = await stagingRequest(`size=${bytes.byteLength}`);
    let next = 0;
    const sendSlices = async () => {
      while (next < bytes.byteLength) {
        const offset = next;
        next += SLICE_BYTES;
        await stagingRequest(
          `id=${id}&offset=${offset}`,
          bytes.subarray(offset, offset + SLICE_BYTES),
        );
      }
    };
    await Promise.all(Array.from({ length: SLICES_UNDER_WAY }, sendSlices));
    return id;
  };

  // The call's JSON text, with its byte arguments staged and named in "bytes".
  const encodeCall = async (command, args) => {
    const byteKeys =
      args !== null && typeof args === "object" && !Array.isArray(args)
        ? Object.keys(args).filter((key) => isBytes(args[key]))
        : [];
    if (byteKeys.length === 0) {
      return JSON.stringify(args === undefined ? { cmd: command } : { cmd: command, args });
    }
    const rest = { ...args };
    const bytes = {};
    for (const key of byteKeys) {
      delete rest[key];
      bytes[key] = await stage(asUint8Array(args[key]));
    }
    return JSON.stringify({ cmd: command, bytes, args: rest });
  };

  const post = (channel, text) =>
    handlers[channel].postMessage(text).then((answer) => {
      const reply = JSON.parse(answer);
      if (reply.ok) {
        return reply.value;
      }
      throw reply.error;
    });

  const shell = Object.freeze({
    invoke(command, args) {
      return encodeCall(command, args).then(
        (text) => post("vekkoInvoke", text),
        (err) => Promise.reject(typeof err === "string" ? err : String(err)),
      );
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
      }
      // A fresh wrapper per call, so the same handler can subscribe twice.
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => listeners.get(name).delete(entry));
    },
    setTitle(text) {
      return post("vekkoTitle", String(text));
    },
  });

  const deliver = (batch) => {
    for (const { event, payload } of JSON.parse(batch)) {
      for (const entry of listeners.get(event) ?? []) {
        try {
          entry(payload);
        } catch (err) {
          console.error(err);
        }
      }
    }
  };

  Object.defineProperty(window, "vekkoShell", { value: shell, enumerable: true });
  Object.defineProperty(window, "__vekkoShellDeliver", { value: deliver });
})();

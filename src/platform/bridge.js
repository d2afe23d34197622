// The page's access to the shell, injected before the page's first script.
(() => {
  "use strict";
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();

  // Long byte lists (exports) travel packed as base64: a 4 MB WAV is 15 MB of
  // JSON numbers but 5.6 MB packed. The shell unpacks them into the same bytes.
  const PACKED_BYTES_KEY = "$vekkoBytes";
  const MIN_PACKED_LENGTH = 1024;
  const CHUNK = 0x8000;

  const isByteList = (list) => {
    for (let i = 0; i < list.length; i++) {
      const v = list[i];
      if (typeof v !== "number" || (v & 255) !== v) {
        return false;
      }
    }
    return true;
  };

  const toBase64 = (list) => {
    // The constructor, not Uint8Array.from: twenty times faster in JavaScriptCore.
    const bytes = new Uint8Array(list);
    let binary = "";
    for (let i = 0; i < bytes.length; i += CHUNK) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    }
    return btoa(binary);
  };

  // Anything else, a bad element included, goes as plain JSON for the shell to check.
  const packBytes = (_key, value) =>
    Array.isArray(value) && value.length >= MIN_PACKED_LENGTH && isByteList(value)
      ? { [PACKED_BYTES_KEY]: toBase64(value) }
      : value;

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
      let text;
      try {
        // Calls travel as JSON text: posting large objects is far slower.
        text = JSON.stringify(
          args === undefined ? { cmd: command } : { cmd: command, args },
          packBytes,
        );
      } catch (err) {
        return Promise.reject(String(err));
      }
      return post("vekkoInvoke", text);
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

// The page's access to the shell, injected before the page's first script.
(() => {
  "use strict";
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();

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
        text = JSON.stringify(args === undefined ? { cmd: command } : { cmd: command, args });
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

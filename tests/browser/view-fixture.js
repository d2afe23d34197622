// The shipped markup and style sheet on a blank page, without the controller,
// so a view can be built over the real elements with nobody else listening.
import { openPage } from "./harness.js";

export async function openMarkup(env, { clock = false } = {}) {
  const opened = await openPage(env.browser, env.url, { pagePath: "/__blank.html", bridge: false });
  if (clock) {
    // Fake timers must be in place before the page's scripts run; paused, time
    // moves only when a test runs the clock.
    await opened.page.clock.install();
    await opened.page.reload();
    const now = await opened.page.evaluate(() => Date.now());
    await opened.page.clock.pauseAt(now + 1000);
  }
  await opened.page.evaluate(async () => {
    const html = await (await fetch("./index.html")).text();
    const doc = new DOMParser().parseFromString(html, "text/html");
    for (const script of doc.querySelectorAll("script")) {
      script.remove();
    }
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = "./styles.css";
    await new Promise((resolve) => {
      link.onload = resolve;
      document.head.append(link);
    });
    document.body.replaceWith(document.adoptNode(doc.body));
  });
  return opened;
}

// Page side: a bus that also logs every request in `window.__events`.
export async function installBus(page) {
  await page.evaluate(async () => {
    const { EventBus } = await import("./js/event-bus.js");
    const bus = new EventBus();
    const emit = bus.emit.bind(bus);
    window.__events = [];
    bus.emit = (name, detail = {}) => {
      window.__events.push({ name, detail });
      emit(name, detail);
    };
    window.__bus = bus;
    window.__views = new AbortController();
  });
}

export const events = (page, name) =>
  page.evaluate(
    (n) => window.__events.filter((e) => n === undefined || e.name === n).map((e) => e.detail),
    name,
  );

export const clearEvents = (page) => page.evaluate(() => (window.__events.length = 0));

// Runs a page benchmark in headless Chromium and, when VEKKO_BINARY names the
// program, in its own web view. `measure(run)` gets `run(fn, args)`, which
// evaluates `fn(args)` in the app page and answers its value; `print(title,
// results, engine)` reports what `measure` answered, engine being "chromium" or
// "webkit".
import { launchBrowser, startServer } from "../tests/browser/harness.js";

const VIEWPORT = { width: 940, height: 850 };

function scriptFor(fn, args) {
  return `(${fn})(${JSON.stringify(args)})`;
}

async function inChromium(measure, print) {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err));
    await page.goto(`${server.url}/index.html`);
    await page.evaluate(() => window.vekkoApp.ready);
    const results = await measure((fn, args) => page.evaluate(scriptFor(fn, args)));
    if (errors.length > 0) {
      console.log("page errors:", errors.map(String));
    }
    print(
      `Chromium ${browser.version()}, ${VIEWPORT.width} × ${VIEWPORT.height}`,
      results,
      "chromium",
    );
    await context.close();
  } finally {
    await browser.close();
    await server.close();
  }
}

async function inWebView(measure, print) {
  const { startDriver } = await import("../tests/e2e/webdriver.js");
  const driver = await startDriver();
  try {
    const session = await driver.newSession();
    await session.waitForPage();
    await session.cmd("POST", "/timeouts", { script: 600000 });
    const run = async (fn, args) => {
      const answer = await session.executeAsync(`return ${scriptFor(fn, args)};`);
      if (answer.error) {
        throw new Error(answer.error);
      }
      return answer.value;
    };
    print(`WebKitGTK web view of ${process.env.VEKKO_BINARY}`, await measure(run), "webkit");
    await session.close();
  } finally {
    await driver.stop();
  }
}

export async function runInEngines(measure, print) {
  await inChromium(measure, print);
  if (process.env.VEKKO_BINARY) {
    await inWebView(measure, print);
  }
}

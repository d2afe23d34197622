// Live hits sounded by the program's own JACK client: a probe sends notes to
// the real program and listens to that client's outputs, while the page
// meters those notes instead of playing them again.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startDriver } from "./webdriver.js";
import { programEnv, startJack, startTool } from "./midi-tools.js";

const TIMEOUT = { timeout: 90000 };
const PROBE = "vekko-e2e-probe";
const LEVEL = 0.02;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("live voices through JACK", () => {
  let jack;
  let probe;
  let driver;
  let session;

  // Each note's first frame above LEVEL at the ear, or null when none was heard.
  async function heard(count, note) {
    const lines = await probe.command(`run ${count} ${note} 100 ${LEVEL} 100 1000`, 30000);
    return lines
      .filter((l) => l.startsWith("note "))
      .map((l) => {
        const heardAt = Number(l.split(" ")[3]);
        return heardAt < 0 ? null : heardAt;
      });
  }
  const pageHeard = () => session.execute("return window.__heard.splice(0);");

  before(async () => {
    jack = await startJack();
    probe = startTool("jack_latency_probe", [PROBE, "1"], jack.name);
    await probe.until("ready", 10000);
    driver = await startDriver({ ...programEnv(jack.name), VEKKO_LIVE_VOICES: "1" });
    session = await driver.newSession();
    await session.waitForPage();
    await session.execute(`
      window.__heard = [];
      const audio = window.vekkoApp.audio;
      audio.triggerSynth = (synth, vel) => window.__heard.push(["played", synth, vel]);
      audio.meterSynth = (synth, vel) => window.__heard.push(["metered", synth, vel]);`);
  });

  after(async () => {
    await session?.close().catch(() => {});
    await driver?.stop();
    await probe?.quit();
    await jack?.stop();
  });

  test(
    "a pad's note sounds from the program's client and is metered on the page",
    TIMEOUT,
    async () => {
      const inputs = await session.executeAsync(
        "return window.vekkoShell.invoke('refresh_midi_inputs');",
      );
      assert.ok(inputs.value.includes(`${PROBE}-send:midi_out`), JSON.stringify(inputs));
      let outputs = [];
      for (let i = 0; i < 100 && outputs.length < 2; i++) {
        outputs = (await probe.command("ports"))
          .map((line) => line.split(" ").slice(3).join(" "))
          .filter((name) => name.startsWith("Vekko live:"));
        await sleep(100);
      }
      assert.deepEqual(outputs.sort(), ["Vekko live:out_1", "Vekko live:out_2"]);
      for (const [i, name] of outputs.entries()) {
        const answer = await probe.command(`connect ${name}\t${PROBE}-listen:in_1_${i + 1}`);
        assert.deepEqual(
          answer.filter((l) => l.startsWith("error")),
          [],
        );
      }

      const times = await heard(3, 36);
      assert.equal(times.length, 3);
      assert.ok(
        times.every((t) => t !== null),
        `every note sounded: ${times}`,
      );
      assert.deepEqual(await pageHeard(), [
        ["metered", "kick", 100],
        ["metered", "kick", 100],
        ["metered", "kick", 100],
      ]);
    },
  );

  test("while pads learn their notes the page sounds every note itself", TIMEOUT, async () => {
    await session.execute("document.getElementById('toggle-learn').click();");
    await sleep(200); // the shell hears of it through one command
    assert.deepEqual(await heard(1, 36), [null]);
    assert.deepEqual(await pageHeard(), [["played", "kick", 100]]);
    await session.execute("document.getElementById('toggle-learn').click();");
  });
});

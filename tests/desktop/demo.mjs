// The demonstration that scripts/demo starts: the fixture web app on the service's origin
// (fixture_app.mjs, on loopback HTTPS), KILU Vazaz on it, a window of colour bars whose process
// plays a tone, and a Chromium viewer window on the fixture's viewer page, all on $DISPLAY. Unless
// --manual is given, it then does what a user would: asks for a capture in the program, chooses
// the colour bars with their sound in the picker and shares them; the viewer window shows them.
// Runs until Ctrl+C, or for --seconds N; --shots DIR saves a screenshot of the screen once the
// viewer shows the broadcast.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { VIEWER_SWITCHES, fixtureApp } from "./fixture_app.mjs";
import {
  BINARY_DIR, Page, SERVICE, chooseWindow, freePort, launch, screenshot, serviceSwitches, sleep, startColourBars, until,
} from "./program_harness.mjs";

const { values: options } = parseArgs({
  options: { manual: { type: "boolean" }, seconds: { type: "string" }, shots: { type: "string" } },
});
const say = (text) => console.log("demo: " + text);

function windowManagerRunning() {
  try {
    return execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { stdio: ["ignore", "pipe", "ignore"] })
      .toString().includes("window id");
  } catch {
    return false;
  }
}

// A visible Chromium window on the viewer page, with a profile of its own.
async function startViewer(run) {
  const profile = mkdtempSync(path.join(os.tmpdir(), "kilu-demo-viewer-"));
  const devtools = await freePort();
  const args = [
    `--user-data-dir=${profile}`, "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--window-position=980,40", "--window-size=760,640", `--remote-debugging-port=${devtools}`,
    ...VIEWER_SWITCHES, ...serviceSwitches(run.port, run.tls), SERVICE + "/viewer",
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  const viewer = spawn("/usr/bin/chromium", args, { stdio: "ignore" });
  const exited = new Promise((resolve) => viewer.once("exit", resolve));
  // The browser writes into its profile until it has ended: it is asked to end (and made to, after
  // 10 s), and the folder goes only then.
  const cleanup = async () => {
    if (viewer.exitCode === null && viewer.signalCode === null) {
      viewer.kill("SIGTERM");
      if (!(await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]))) {
        viewer.kill("SIGKILL");
        await exited;
      }
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  };
  return { viewer, devtools, cleanup };
}

const run = await launch({ serve: fixtureApp(), ready: "window.demoApp", windowManager: !windowManagerRunning() });
let bars = null;
let viewer = null;
let finishing = false;
const finish = async (code) => {
  if (finishing) return;
  finishing = true;
  try {
    await viewer?.cleanup();
  } catch (error) {
    console.error("demo: " + error.message);
    code = 1;
  }
  bars?.kill("SIGTERM");
  run.cleanup();
  process.exit(code);
};
process.on("SIGINT", () => finish(0));
process.on("SIGTERM", () => finish(0));
try {
  say(`KILU Vazaz shows the demonstration app of ${SERVICE} (served here on port ${run.port}).`);
  bars = await startColourBars(path.join(BINARY_DIR, "tests/desktop/kilu_colour_bars"), "kilu-pattern",
    path.join(BINARY_DIR, "tests/capture/audio/kilu_tone_a"), 440);
  say("the window \"kilu-pattern\" shows colour bars and plays a 440 Hz tone.");
  viewer = await startViewer(run);
  say("a Chromium window shows the viewer page and waits for the broadcast.");
  if (options.manual) {
    say("click \"Compartilhar tela\" in KILU Vazaz, choose \"Uma janela\", then \"kilu-pattern\", then \"Compartilhar\".");
  } else {
    await sleep(2000);
    say("asking for a capture, as the app's \"Compartilhar tela\" button does…");
    run.page.fire("demoApp.share()");
    const picker = await chooseWindow(run, "kilu-pattern");
    await sleep(1500);
    say("the picker lists the windows; \"kilu-pattern\" is chosen with its sound; sharing…");
    picker.fire(`document.getElementById("share").click()`);
  }
  const page = new Page(viewer.devtools);
  await page.connect();
  await until("the broadcast at the viewer", () =>
    page.evaluate("document.getElementById('remote').videoWidth > 0").catch(() => false), options.manual ? 3600000 : 60000);
  page.close();
  say("the viewer window shows the broadcast. Ctrl+C ends the demonstration.");
  if (options.shots) {
    await sleep(2000);
    screenshot(options.shots, "demo.png");
    say(`screenshot: ${path.join(options.shots, "demo.png")}`);
  }
  if (options.seconds) await sleep(Number(options.seconds) * 1000);
  else await new Promise(() => {});
  await finish(0);
} catch (error) {
  console.error("demo: " + error.message);
  await finish(1);
}

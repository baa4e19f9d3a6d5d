// The program's main job in the real program under Xvfb and PulseAudio: a web app of our own on
// the service's origin (fixture_app.mjs) calls kiluNativeMedia.capture; the picker lists a window
// that shows known colour bars and whose process plays a tone; the test chooses it with
// its sound; the preview plays in the main window's page; a viewer in headless Chromium sends its
// offer through the app, which answers it through kiluNativeMedia.publisher; the viewer decodes the
// bars and hears the tone, while the preview, on AV1 until then (software AV1 is switched on for
// this test), moves to the viewer's H.264 and plays on; stopping the app's track ends the
// broadcast for both. A page reload while a chosen share starts leaves no capture, encoder or
// audio thread running. Screenshots of
// the picker and of the viewer land in $KILU_SHOTS_DIR, else in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { VIEWER_FLAGS } from "../support/chromium_viewer.js";
import { VIEWER_SWITCHES, fixtureApp } from "./fixture_app.mjs";
import {
  BINARY_DIR, PICKER, SERVICE, chooseWindow, launch, screenshot, serviceSwitches, sleep, startColourBars, until,
  windowPage,
} from "./program_harness.mjs";

const SHOTS = process.env.KILU_SHOTS_DIR ?? path.join(BINARY_DIR, "tests/desktop");
const COLOUR_BARS = process.env.KILU_COLOUR_BARS ?? path.join(BINARY_DIR, "tests/desktop/kilu_colour_bars");
const TONE_PLAYER = process.env.KILU_TONE_PLAYER ?? path.join(BINARY_DIR, "tests/capture/audio/kilu_tone_a");
const TONE_HZ = 1000;
// The window's bars, left to right, and where they are probed: the middle of each, at three
// eighths of the height.
const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];
const PROBES = BARS.map((_, i) => [(i + 0.5) / 8, 0.375]);

const near = (seen, want, tolerance = 48) => seen.every((value, i) => Math.abs(value - want[i]) <= tolerance);
const showsBars = (probe) => probe !== null && probe.colours.every((colour, i) => near(colour, BARS[i]));

// The same probe in the main window's page, on the preview element.
const PREVIEW_PROBE = `(() => {
  const video = document.getElementById("preview");
  if (!video.videoWidth) return null;
  const canvas = Object.assign(document.createElement("canvas"), { width: video.videoWidth, height: video.videoHeight });
  const context = canvas.getContext("2d");
  context.drawImage(video, 0, 0);
  return { width: canvas.width, height: canvas.height, frames: video.getVideoPlaybackQuality().totalVideoFrames,
    colours: ${JSON.stringify(PROBES)}.map(([x, y]) => Array.from(context.getImageData(
      Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data.slice(0, 3))) };
})()`;

// The codec of the preview's current native connection.
const PREVIEW_CODEC = `kiluNativeMedia.info(document.getElementById("preview").srcObject)?.codec ?? null`;

test("the real program: a window and its sound, picked, previewed, sent to a Chromium viewer and stopped", { timeout: 120000 }, async () => {
  const run = await launch({
    serve: fixtureApp(), ready: "window.demoApp", windowManager: true, env: { KILU_SOFTWARE_AV1: "1" },
  });
  let bars = null;
  let browser = null;
  try {
    bars = await startColourBars(COLOUR_BARS, "kilu-pattern", TONE_PLAYER, TONE_HZ);
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [...VIEWER_FLAGS, ...VIEWER_SWITCHES, ...serviceSwitches(run.port, run.tls)],
    });
    const viewer = await browser.newPage({ viewport: { width: 720, height: 600 } });

    // The web app asks for a capture; the picker opens on its listing.
    await run.page.evaluate("window.__shared = demoApp.share().then(() => 'ok', (e) => e.message); true");
    const picker = await chooseWindow(run, "kilu-pattern");
    assert.equal(await picker.evaluate(`document.getElementById("audio").checked`), true, "sound is chosen");
    assert.equal(await picker.evaluate(`document.getElementById("selection").textContent`), "kilu-pattern");
    screenshot(SHOTS, "picker.png");
    picker.fire(`document.getElementById("share").click()`);

    // The pick resolves; the preview plays the bars in the main window's page.
    assert.equal(await until("the pick", () => run.page.evaluate("window.__shared"), 30000), "ok");
    await windowPage(run, PICKER, { present: false });
    const first = await until("the preview's bars", async () => {
      const probe = await run.page.evaluate(PREVIEW_PROBE);
      return showsBars(probe) ? probe : null;
    }, 20000).catch(async (error) => {
      throw new Error(error.message + " " + JSON.stringify(await run.page.evaluate(PREVIEW_PROBE)));
    });
    await until("more preview frames", async () => (await run.page.evaluate(PREVIEW_PROBE)).frames > first.frames + 10, 10000);
    // With software AV1 on and no viewer yet, the preview is on AV1.
    assert.equal(await run.page.evaluate(PREVIEW_CODEC), "AV1");

    // A viewer comes.
    await viewer.goto(SERVICE + "/viewer");

    // The viewer's offer went through the app; it decodes the bars and hears the tone.
    await until("the viewer's connection", () => viewer.evaluate("viewer.connection() === 'connected'"), 30000)
      .catch(async (error) => {
        throw new Error(error.message + " " + JSON.stringify(await viewer.evaluate("viewer.log")));
      });
    assert.equal(await run.page.evaluate("demoApp.peers()"), 1);
    const seen = await until("the bars at the viewer", async () => {
      const probe = await viewer.evaluate((points) => viewer.probe(points), PROBES);
      return showsBars(probe) ? probe : null;
    }, 20000).catch(async (error) => {
      throw new Error(error.message + " " + JSON.stringify(await viewer.evaluate((p) => viewer.probe(p), PROBES)));
    });
    assert.deepEqual([seen.width, seen.height], [first.width, first.height]);
    const heard = await until("the tone at the viewer", async () => {
      const peak = await viewer.evaluate("viewer.peak()");
      return peak && Math.abs(peak.hz - TONE_HZ) < 20 && peak.db > -70 ? peak : null;
    }, 20000).catch(async (error) => {
      throw new Error(error.message + " " + JSON.stringify([await viewer.evaluate("viewer.peak()"),
        await viewer.evaluate("viewer.inbound()")]));
    });
    // The receiver's statistics trail what is played out, so their energy is awaited too.
    await until("the tone's energy in the viewer's statistics", async () => {
      const inbound = await viewer.evaluate("viewer.inbound()");
      return inbound.audio?.energy > 0 && inbound.video?.frames > 0;
    }, 10000).catch(async (error) => {
      throw new Error(error.message + " " + JSON.stringify([await viewer.evaluate("viewer.inbound()"), heard]));
    });
    await viewer.screenshot({ path: path.join(SHOTS, "viewer.png") });

    // The viewer took H.264, so the preview left AV1 for it on a new native connection; the
    // program's own engine plays on across the switch.
    await until("the preview on H.264", () => run.page.evaluate(PREVIEW_CODEC).then((codec) => codec === "H264"), 20000)
      .catch(async (error) => {
        throw new Error(error.message + " " + await run.page.evaluate(PREVIEW_CODEC));
      });
    const switched = (await run.page.evaluate(PREVIEW_PROBE))?.frames ?? 0;
    await until("preview frames after the switch", async () => {
      const probe = await run.page.evaluate(PREVIEW_PROBE);
      return showsBars(probe) && probe.frames > switched + 30;
    }, 20000).catch(async (error) => {
      throw new Error(error.message + " " + JSON.stringify([switched, await run.page.evaluate(PREVIEW_PROBE)]));
    });

    // Stopping the app's track stops the native broadcast: the viewer's media ends, the preview
    // is gone.
    await run.page.evaluate("demoApp.stop(), true");
    await until("the end at the viewer", async () =>
      ["closed", "failed", "disconnected"].includes(await viewer.evaluate("viewer.connection()")), 20000)
      .catch(async (error) => {
        throw new Error(error.message + " " + JSON.stringify([await viewer.evaluate("viewer.log"),
          await viewer.evaluate("viewer.tracks()")]));
      });
    const bytes = (await viewer.evaluate("viewer.inbound()")).video?.bytes ?? 0;
    await sleep(1000);
    assert.equal((await viewer.evaluate("viewer.inbound()")).video?.bytes ?? 0, bytes, "no more video");
    assert.equal(await run.page.evaluate("document.getElementById('preview').srcObject === null && !demoApp.sharing()"), true);
  } catch (error) {
    error.message += "\n" + run.report();
    throw error;
  } finally {
    await browser?.close().catch(() => {});
    bars?.kill("SIGTERM");
    run.cleanup();
  }
});

// The program's threads that belong to a broadcast: its capture, encoder and audio threads.
const BROADCAST_THREADS = new Set(["kilu-capture", "kilu-encode", "kilu-audio"]);
function broadcastThreads(pid) {
  const names = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
      if (BROADCAST_THREADS.has(name)) names.push(name);
    } catch {
      // The thread ended while listed.
    }
  }
  return names;
}

test("the real program: a page reload while a chosen share starts leaves no broadcast thread", { timeout: 240000 }, async () => {
  // Without the software-AV1 setting (and no hardware encoder here) a share is H.264 alone.
  const run = await launch({
    serve: fixtureApp(), ready: "window.demoApp", windowManager: true, env: { KILU_SOFTWARE_AV1: "" },
  });
  let bars = null;
  try {
    bars = await startColourBars(COLOUR_BARS, "kilu-pattern", TONE_PLAYER, TONE_HZ);
    // The reload lands at several points of the select: before it takes the pick, while its
    // broadcast starts, after the page has its stream.
    for (const delay of [0, 10, 25, 50, 100, 200, 400]) {
      await run.page.evaluate("window.__shared = demoApp.share().then(() => 'ok', (e) => e.message); true");
      const picker = await chooseWindow(run, "kilu-pattern");
      await run.page.evaluate("window.__before = true");
      picker.fire(`document.getElementById("share").click()`);
      await sleep(delay);
      run.page.fire("location.reload()");
      await windowPage(run, PICKER, { present: false });
      picker.close();
      await until("the service page again", () =>
        run.page.evaluate("document.readyState === 'complete' && !window.__before && !!window.demoApp").catch(() => false), 20000);
      await until("no broadcast thread", () => broadcastThreads(run.program.pid).length === 0, 20000)
        .catch(() => {
          throw new Error(`after a reload ${delay} ms into the select: ${broadcastThreads(run.program.pid).join(", ")}`);
        });
    }
    // The program still shares after all that.
    await run.page.evaluate("window.__shared = demoApp.share().then(() => 'ok', (e) => e.message); true");
    (await chooseWindow(run, "kilu-pattern")).fire(`document.getElementById("share").click()`);
    assert.equal(await until("the pick", () => run.page.evaluate("window.__shared"), 30000), "ok");
    assert.ok(broadcastThreads(run.program.pid).includes("kilu-capture"));
    assert.equal(await run.page.evaluate(PREVIEW_CODEC), "H264", "the preview without software AV1");
    await run.page.evaluate("demoApp.stop(), true");
    await until("the broadcast's threads to end", () => broadcastThreads(run.program.pid).length === 0, 20000);
  } catch (error) {
    error.message += "\n" + run.report();
    throw error;
  } finally {
    bars?.kill("SIGTERM");
    run.cleanup();
  }
});

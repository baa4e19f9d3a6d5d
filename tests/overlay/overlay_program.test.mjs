// The overlay bridge in the real program under Xvfb with openbox: the service is unreachable, so
// the main window shows the offline page, where the page script runs too. The page pushes a room
// through kiluDesktopOverlay.room and pins its screen in the settings panel; a fake game (our
// test window under a game's executable name) takes the foreground; the overlay then pulls the
// pinned screen's frames from the page every 125 ms and shows them. A screenshot lands in the
// build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { connectPage, freePort, until } from "../page/webview.mjs";

const BINARY_DIR = process.env.KILU_BINARY_DIR;
const PROGRAM = path.join(BINARY_DIR, "src/app/kilu-vazaz");
const FAKE_GAME = path.join(BINARY_DIR, "tests/overlay/overlay_fake_game");
const SERVICE_HOST = new URL(process.env.KILU_SERVICE_ORIGIN ?? "https://vazaz.kilu.app").host;
const OFFLINE = "kilu://localhost/offline.html";
const SHOTS = path.join(BINARY_DIR, "tests/overlay");
const COLOUR = [200, 40, 90];

// The page's side: a playing video of the room's screen "s1" in one colour, the overlay's state
// events, and the room.
function enterRoom(colour) {
  window.__states = [];
  addEventListener("kilu:overlay", (event) => window.__states.push(event.detail));
  const canvas = document.createElement("canvas");
  canvas.width = 640;
  canvas.height = 360;
  const context = canvas.getContext("2d");
  const paint = () => {
    context.fillStyle = `rgb(${colour.join(",")})`;
    context.fillRect(0, 0, 640, 360);
  };
  paint();
  setInterval(paint, 50);
  const video = document.createElement("video");
  video.id = "video-s1";
  video.muted = true;
  video.srcObject = canvas.captureStream(20);
  document.body.append(video);
  kiluDesktopOverlay.room({
    code: "KILU-ABC123",
    sources: [{ id: "s1", name: "Tela da Ana" }],
    people: [{ id: "1", name: "Ana", screen: true }],
  });
  return video.play().then(() => true);
}

test("the page's overlay bridge drives the program's overlay", { timeout: 150000 }, async () => {
  assert.ok(existsSync(PROGRAM), "build kilu-vazaz first");
  const dir = mkdtempSync(path.join(os.tmpdir(), "kilu-overlay-program-"));
  const children = [];
  const start = (command, args, options) => {
    const child = spawn(command, args, options);
    children.push(child);
    return child;
  };
  try {
    start("openbox", [], { stdio: "ignore" });
    await until("openbox", () => {
      try {
        return execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).toString().includes("window id");
      } catch {
        return false;
      }
    });
    // Nothing listens on this port: the service's page fails at once and the offline page shows.
    const closed = await freePort();
    const devtools = await freePort();
    const program = start(
      PROGRAM,
      [
        "--webEngineArgs",
        `--host-resolver-rules=MAP ${SERVICE_HOST} 127.0.0.1:${closed}`,
        `--remote-debugging-port=${devtools}`,
      ],
      {
        env: {
          ...process.env,
          HOME: path.join(dir, "home"),
          XDG_DATA_HOME: path.join(dir, "data"),
          QTWEBENGINE_DISABLE_SANDBOX: "1",
        },
        stdio: "ignore",
      },
    );
    const exited = new Promise((resolve) => program.on("exit", (code) => resolve(code)));
    const { page, session } = await connectPage(devtools);
    try {
      await until(
        "the offline page with the overlay bridge",
        () =>
          page
            .evaluate(`location.href === ${JSON.stringify(OFFLINE)} && document.readyState === "complete" &&
              typeof window.kiluDesktopOverlay === "object"`)
            .catch(() => false),
        60000,
      );
      const read = () =>
        page.evaluate(`window.__KILU_IPC__.invoke("desktop_overlay", { action: "read" })`);

      // The room reaches the overlay thread, which pins its first screen.
      assert.equal(await page.evaluate(`(${enterRoom})(${JSON.stringify(COLOUR)})`), true);
      const roomed = await until("the room in the overlay", async () => {
        const state = await read();
        return state.sources.length === 1 ? state : null;
      });
      assert.deepEqual(roomed.sources, [{ id: "s1", name: "Tela da Ana" }]);
      assert.equal(roomed.config.selected, "s1");
      assert.equal(roomed.gameDetected, false);

      // The settings panel, mounted in the page, turns the pinned screen on.
      await page.evaluate(`(() => {
        const host = document.createElement("div");
        host.id = "overlaySettings";
        document.body.append(host);
        kiluDesktopOverlay.mountSettings(host);
        return true;
      })()`);
      await until("the panel", () =>
        page.evaluate(`document.querySelector("[data-overlay-selected]").value === "s1"`));
      await page.evaluate(`document.querySelector("[data-overlay-preview]").click()`);
      await until("the preview on", async () => (await read()).config.preview);

      // A game takes the foreground: the panels show and the overlay pulls frames.
      const game = path.join(dir, "cs2");
      copyFileSync(FAKE_GAME, game);
      chmodSync(game, 0o755);
      start(game, [], { stdio: ["pipe", "ignore", "ignore"] });
      const shown = await until("the overlay over the game", async () => {
        const state = await read();
        return state.gameDetected && state.visible && state.previewActive ? state : null;
      });
      await until("the page's state event", () =>
        page.evaluate(`__states.some((state) => state.previewActive && state.gameDetected)`));
      await until("a frame taken by the overlay", () => page.evaluate(`kiluDesktopOverlay.watching("s1")`), 10000);

      // The pinned-screen panel shows the page's video (no compositor: the premultiplied colour).
      const alpha = Math.min(shown.config.opacity, 230) / 255;
      const expected = COLOUR.map((value) => Math.round(value * alpha));
      let matching = 0;
      await until("the frame on the screen", () => {
        const pixels = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { maxBuffer: 1 << 24 });
        matching = 0;
        for (let at = 0; at + 2 < pixels.length; at += 3) {
          if (expected.every((value, i) => Math.abs(pixels[at + i] - value) <= 6)) {
            matching += 1;
          }
        }
        return matching >= 300 * 160;
      }, 10000);
      mkdirSync(SHOTS, { recursive: true });
      execFileSync("import", ["-window", "root", path.join(SHOTS, "overlay-program.png")]);

      // Closing the main window ends the overlay with the program.
      await page
        .evaluate(`window.__KILU_IPC__.invoke("desktop_window", { action: "close" })`)
        .catch(() => null);
      assert.equal(await exited, 0);
    } finally {
      session.socket.close();
    }
  } finally {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
      }
    }
    rmSync(dir, { recursive: true, force: true });
  }
});

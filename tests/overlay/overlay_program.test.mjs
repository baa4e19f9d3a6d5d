// The overlay bridge in the real program under Xvfb with openbox: the service is unreachable, so
// the main window shows the offline page, where the page script runs too. The page pushes a room
// through kiluDesktopOverlay.room and pins its screen in the settings panel; a fake game (our
// test window under a game's executable name) takes the foreground; the overlay then pulls the
// pinned screen's frames from the page every 125 ms and shows them. A screenshot lands in the
// build tree. Then editing mode as a user meets it under the window manager: entered by the hot
// key and the page's "Ajustar na tela", used with the mouse, left by Esc, the hot key, Alt+F4 and
// another window, the keys working with a mouse button held too and with a second keyboard layout
// locked; and the hot key held down, which the X server repeats, toggles it once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import os from "node:os";
import path from "node:path";
import { connectPage, freePort, until } from "../page/webview.mjs";

const BINARY_DIR = process.env.KILU_BINARY_DIR;
const PROGRAM = path.join(BINARY_DIR, "src/app/kilu-vazaz");
const FAKE_GAME = path.join(BINARY_DIR, "tests/overlay/overlay_fake_game");
const GROUP_KEYS = path.join(BINARY_DIR, "tests/overlay/overlay_group_keys");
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

// Runs `body` with openbox and the program on the offline page; everything started is killed after.
async function withProgram(body) {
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
      await body({ page, dir, start, read, exited });
    } finally {
      session.socket.close();
    }
  } finally {
    // Every child has ended before the next test starts: a program still on the display would hold
    // the hot key, and the next one's grab of it would be refused.
    await Promise.all(
      children.reverse().map((child) => {
        if (child.exitCode !== null || child.signalCode !== null) {
          return null;
        }
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGKILL");
        return ended;
      }),
    );
    rmSync(dir, { recursive: true, force: true });
  }
}

// Starts a copy of the fake game under `name` and gives its window id.
async function startGame(dir, start, name, args = []) {
  const program = path.join(dir, name);
  copyFileSync(FAKE_GAME, program);
  chmodSync(program, 0o755);
  const child = start(program, args, { stdio: ["pipe", "pipe", "ignore"] });
  let output = "";
  child.stdout.on("data", (chunk) => {
    output += chunk;
  });
  return until(`the window of ${name}`, () => (/^\d+\n/.test(output) ? output.split("\n")[0] : null));
}

test("the page's overlay bridge drives the program's overlay", { timeout: 150000 }, async () => {
  await withProgram(async ({ page, dir, start, read, exited }) => {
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
    await startGame(dir, start, "cs2");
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
  });
});

// Entering and leaving editing mode as the user does, each way checked through the overlay's state.
function editingMode(read) {
  return {
    // Enters editing mode and checks that the window manager's answer to the keyboard moving to the
    // backdrop does not end it.
    async enter(how, action) {
      await action();
      const state = await until(`editing mode by ${how}`, async () => {
        const now = await read();
        return now.editing ? now : null;
      });
      await sleep(2000);
      assert.equal((await read()).editing, true, `editing mode entered by ${how} still on 2 s later`);
      return state;
    },
    async leave(how, action) {
      await action();
      const state = await until(`leaving editing mode by ${how}`, async () => {
        const now = await read();
        return now.editing ? null : now;
      });
      assert.equal(state.gameDetected, true, `the game is still there after ${how}`);
    },
  };
}

test("editing mode stays on under the window manager until the user leaves it", { timeout: 150000 }, async () => {
  await withProgram(async ({ page, dir, start, read }) => {
    const xdotool = (...args) => execFileSync("xdotool", args.map(String)).toString();
    const { enter, leave } = editingMode(read);
    const hotKey = () => xdotool("key", "ctrl+shift+o");

    assert.equal(await page.evaluate(`(${enterRoom})(${JSON.stringify(COLOUR)})`), true);
    await until("the room in the overlay", async () => (await read()).sources.length === 1);
    const notes = await startGame(dir, start, "notes");
    const game = await startGame(dir, start, "cs2");
    await until("the overlay over the game", async () => {
      const state = await read();
      return state.gameDetected && state.visible;
    });

    // The hot key; then a panel is dragged and a toolbar button used, with the mouse.
    const editing = await enter("the hot key", hotKey);
    const x0 = editing.config.x + 10;
    const y0 = editing.config.y + 10;
    xdotool("mousemove", x0, y0, "mousedown", 1, "mousemove", x0 + 60, y0 + 30);
    xdotool("mousemove", x0 + 120, y0 + 60, "mouseup", 1);
    const moved = await until("the panel dragged", async () => {
      const state = await read();
      return state.config.x === editing.config.x + 120 ? state : null;
    });
    assert.equal(moved.config.y, editing.config.y + 60);
    const bar = xdotool("search", "--onlyvisible", "--name", "KILU controles").trim().split("\n")[0];
    const [left, top] = xdotool("getwindowgeometry", bar).match(/Position: (-?\d+),(-?\d+)/).slice(1).map(Number);
    // "Redefinir posições", at 380 to 412 across and 12 to 44 down on the toolbar.
    xdotool("mousemove", left + 396, top + 28, "click", 1);
    const reset = await until("the positions reset", async () => {
      const state = await read();
      return state.config.x !== moved.config.x ? state : null;
    });
    assert.equal(reset.editing, true);
    assert.equal(reset.config.x < moved.config.x, true);

    await leave("Esc", () => xdotool("key", "Escape"));
    await enter("the hot key", hotKey);
    await leave("the hot key", hotKey);

    // A mouse button held over the game, as players often hold one, changes neither key.
    const withButtonHeld = (keys) => () =>
      xdotool("mousemove", 960, 1000, "mousedown", 3, "key", keys, "mouseup", 3);
    await enter("the hot key with a button held", withButtonHeld("ctrl+shift+o"));
    await leave("Alt+F4 with a button held", withButtonHeld("alt+F4"));

    // The page's "Ajustar na tela", once its preferences are closed.
    await page.evaluate(`(() => {
      const modal = document.createElement("div");
      modal.id = "preferencesModal";
      modal.className = "hidden";
      const host = document.createElement("div");
      document.body.append(modal, host);
      kiluDesktopOverlay.mountSettings(host);
      return true;
    })()`);
    await enter("Ajustar na tela", () => page.evaluate(`document.querySelector("[data-overlay-edit]").click()`));
    await leave("Alt+F4", () => xdotool("key", "alt+F4"));

    // Another window activated by the window manager ends editing mode.
    await enter("the hot key", hotKey);
    xdotool("windowactivate", notes);
    await until("leaving editing mode for another window", async () => !(await read()).editing);
    xdotool("windowactivate", game);
    await until("the game again", async () => (await read()).gameDetected);
  });
});

// Keysyms of the keys the second layout's test presses.
const KEYSYMS = { ctrl: 0xffe3, shift: 0xffe1, alt: 0xffe9, altgr: 0xfe03, o: 0x6f, F4: 0xffc1 };

test("the hot key and Alt+F4 work while a second keyboard layout is locked", { timeout: 150000 }, async () => {
  // Typed with group 2 locked, on the keys of the first layout's keysyms: what a user of the second
  // layout presses (the O key types a Cyrillic letter there).
  const typeInSecondLayout = (...combinations) => () =>
    execFileSync(GROUP_KEYS, [
      "2",
      ...combinations.map((keys) =>
        keys
          .split("+")
          .map((key) => KEYSYMS[key].toString(16))
          .join("+"),
      ),
    ]);
  // The program starts, and grabs the hot key, with the second layout already locked.
  execFileSync("setxkbmap", ["-layout", "us,ru"]);
  execFileSync(GROUP_KEYS, ["2"]);
  try {
    await withProgram(async ({ page, dir, start, read }) => {
      const { enter, leave } = editingMode(read);
      assert.equal(await page.evaluate(`(${enterRoom})(${JSON.stringify(COLOUR)})`), true);
      await until("the room in the overlay", async () => (await read()).sources.length === 1);
      await startGame(dir, start, "cs2");
      await until("the overlay over the game, its hot key grabbed", async () => {
        const state = await read();
        return state.gameDetected && state.visible && state.hotkeyReady;
      });

      await enter("the hot key in the second layout", typeInSecondLayout("ctrl+shift+o"));
      // AltGr held is a modifier of its own: with it the hot key is another combination.
      typeInSecondLayout("altgr+ctrl+shift+o")();
      await sleep(1000);
      assert.equal((await read()).editing, true, "AltGr with the hot key leaves editing mode on");
      await leave("the hot key in the second layout", typeInSecondLayout("ctrl+shift+o"));
      await enter("the hot key in the second layout", typeInSecondLayout("ctrl+shift+o"));
      await leave("Alt+F4 in the second layout", typeInSecondLayout("alt+F4"));
    });
  } finally {
    execFileSync(GROUP_KEYS, ["1"]);
    execFileSync("setxkbmap", ["-layout", "us"]);
  }
});

test("a held hot key toggles editing mode once per press", { timeout: 150000 }, async () => {
  await withProgram(async ({ page, dir, start, read }) => {
    const xdotool = (...args) => execFileSync("xdotool", args.map(String)).toString();
    assert.equal(await page.evaluate(`(${enterRoom})(${JSON.stringify(COLOUR)})`), true);
    await until("the room in the overlay", async () => (await read()).sources.length === 1);
    await startGame(dir, start, "cs2");
    await until("the overlay over the game", async () => {
      const state = await read();
      return state.gameDetected && state.visible;
    });
    // The changes of `editing` among the states the page heard of since `from`.
    const changes = (from) =>
      page.evaluate(`(() => {
        let last = __states[${from} - 1]?.editing ?? false;
        let changes = 0;
        for (const state of __states.slice(${from})) {
          if (state.editing !== last) changes += 1;
          last = state.editing;
        }
        return changes;
      })()`);
    // Held in, then held out of editing mode: the X server repeats the key about 25 times a second.
    for (const editing of [true, false]) {
      const from = await page.evaluate("__states.length");
      xdotool("keydown", "ctrl+shift+o");
      await sleep(2000);
      xdotool("keyup", "ctrl+shift+o");
      await until("the page's state events", async () => (await changes(from)) >= 1);
      await sleep(500);
      assert.equal(await changes(from), 1, "changes of editing mode for one press held 2 s");
      assert.equal((await read()).editing, editing);
    }
    // Short presses each count, the release of the one that leaves editing mode going to the game.
    const from = await page.evaluate("__states.length");
    for (const editing of [true, false, true]) {
      xdotool("key", "ctrl+shift+o");
      await until(`editing mode ${editing ? "on" : "off"} by a short press`, async () =>
        (await read()).editing === editing);
    }
    assert.equal(await changes(from), 3);
  });
});

// The real program under Xvfb: its main window opens the service's origin, which the engine
// resolves to a loopback HTTPS fixture (program_harness.mjs). The test drives the page over the
// engine's DevTools endpoint and checks the page IPC, the guard matrix, the link policy, the offline
// fall-back and the close; full screen, modal dialogs, framing, blank pages, unasked windows and
// edge resizing, the last without a window manager (the shell follows the mouse) and under
// openbox (the window manager resizes). Screenshots land in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { localPagePolicy } from "../page/harness.mjs";
import {
  BINARY_DIR, LOCAL_ORIGIN, SERVICE, SERVICE_HOST, launch as launchProgram, screenshot as screenshotIn, sleep, until,
} from "./program_harness.mjs";

const OFFLINE = LOCAL_ORIGIN + "/offline.html";
const SHOTS = path.join(BINARY_DIR, "tests/desktop");
const screenshot = (name) => screenshotIn(SHOTS, name);

// The service's pages: a room page with a cross-origin iframe that reports what it can reach.
function servicePage(port) {
  return `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8"><title>Sala</title>
<style>body{margin:0;background:#1d2b3a;color:#f4f4f4;font:18px sans-serif}main{padding:48px 32px}</style></head>
<body><main><h1>Sala de teste</h1><p>Página do serviço servida pelo teste.</p></main>
<iframe src="https://127.0.0.1:${port}/frame" width="1" height="1" style="border:0"></iframe>
<script>addEventListener("message", (e) => { window.__frameReport = e.data; });</script></body></html>`;
}

const FRAME_PAGE = `<!doctype html><script>
const r = { ipc: typeof window.__KILU_IPC__, qt: typeof window.qt };
try { r.parent = typeof parent.__KILU_IPC__; } catch (e) { r.parent = "blocked"; }
parent.postMessage(r, "*");
</script>`;

// Third-party frames that act on a click: one sends the top page to about:blank, one asks for a
// window (and reports what window.open answered); on load the second asks twenty times unasked.
const CLICK_FRAME = (action) => `<!doctype html><body style="margin:0;background:#c33;height:100vh">
<script>document.addEventListener("click", () => { ${action} });</script></body>`;
const BUSTING_FRAME = CLICK_FRAME("top.location.href = 'about:blank';");
const POPUP_FRAME = (service) => `<!doctype html><body style="margin:0;background:#36c;height:100vh"><script>
for (let i = 0; i < 20; i++) window.open(${JSON.stringify(service + "/ajuda")});
document.addEventListener("click", () => {
  parent.postMessage({ opened: window.open(${JSON.stringify(service + "/termos")}) === null ? "null" : "window" }, "*");
});</script></body>`;

function serve(req, res, port) {
  if (req.url === "/down") {
    req.socket.destroy();
    return;
  }
  res.setHeader("content-type", "text/html; charset=utf-8");
  const pages = { "/frame": FRAME_PAGE, "/busting": BUSTING_FRAME, "/popups": POPUP_FRAME(SERVICE) };
  res.end(pages[req.url] ?? servicePage(port));
}

const launch = (options = {}) => launchProgram({ serve, ready: "window.__frameReport", ...options });

test("the real program: page IPC, guards, link policy, offline fall-back and close", { timeout: 240000 }, async () => {
  const { page, requests, openedList, exited, cleanup, ...run } = await launch();
  try {
    // The page script ran in the service's page, after the shell's own IPC script.
    assert.equal(await page.evaluate("typeof window.kiluDesktop"), "object");
    assert.equal(await page.evaluate("!!document.getElementById('kiluNativeTitlebar')"), true);

    const state = await page.call("desktop_state");
    assert.deepEqual(Object.keys(state.ok), ["maximized", "fullscreen", "focused", "minimized", "memoryTarget", "version"]);
    assert.equal(state.ok.version, "0.2.12");
    assert.equal(state.ok.minimized, false);

    // A cross-origin frame inside the service's page reaches nothing.
    assert.deepEqual(await page.evaluate("window.__frameReport"), { ipc: "undefined", qt: "undefined", parent: "blocked" });

    const matrix = [
      ["desktop_window", undefined,
        "invalid args `action` for command `desktop_window`: command desktop_window missing required key action"],
      ["desktop_window", { action: "Maximize" }, "Ação de janela inválida"],
      ["desktop_material", { aero: "sim" },
        'invalid args `aero` for command `desktop_material`: invalid type: string "sim", expected a boolean'],
      ["desktop_open_web", { url: "https://evil.example/" }, "Abra apenas páginas do KILU Vazaz"],
      ["desktop_open_web", { url: SERVICE + "/ajuda/../api/x" }, "Esta página não pode ser aberta pelo aplicativo"],
      ["desktop_open_web", { url: SERVICE + "/a\nb" }, "Endereço inválido"],
      ["desktop_media_sources", undefined, "Command desktop_media_sources not allowed by ACL"],
      ["desktop_media_audio_exclude", { applications: [] }, "Command desktop_media_audio_exclude not allowed by ACL"],
      ["plugin:event|listen", {}, "Command plugin:event|listen not allowed by ACL"],
    ];
    for (const [command, args, message] of matrix) {
      assert.deepEqual(await page.call(command, args), { err: message }, command + " " + JSON.stringify(args));
    }
    assert.deepEqual(await page.call("desktop_material", { aero: true }), { ok: false });
    assert.deepEqual(await page.call("desktop_open_web", { url: SERVICE + "/ajuda" }), { ok: null });
    const hardware = await page.call("desktop_hardware");
    assert.ok(hardware.ok && Array.isArray(hardware.ok.adapters), JSON.stringify(hardware));
    await until("the browser hand-off", () => openedList().includes(SERVICE + "/ajuda"));

    screenshot("main-window.png");

    // Window state changes reach the page as kilu:desktop-state; maximize toggles.
    await page.evaluate("window.__states = []; addEventListener('kilu:desktop-state', (e) => __states.push(e.detail)); true");
    assert.deepEqual(await page.call("desktop_window", { action: "maximize" }), { ok: null });
    await until("a maximized state event", () => page.evaluate("__states.some((s) => s.maximized)"));
    assert.equal((await page.call("desktop_state")).ok.maximized, true);
    assert.deepEqual(await page.call("desktop_window", { action: "maximize" }), { ok: null });
    await until("a restored state event", () => page.evaluate("__states.at(-1).maximized === false"));

    // Link policy in the window: refused addresses stay out, help pages go to the browser, a
    // room page loads. The last hand-off waits for every refusal before it.
    const go = (url) => page.evaluate(`location.href = ${JSON.stringify(url)}; true`);
    for (const url of [
      "https://evil.example/",
      `https://x.${SERVICE_HOST}/`,
      `https://${SERVICE_HOST}:8443/`,
      SERVICE + "/sala/%2e%2e/api/x",
      SERVICE + "\\admin",
      SERVICE + "/%61dmin",
      OFFLINE + "?x=1",
    ]) {
      await go(url);
      await sleep(200);
    }
    await go(SERVICE + "/ajuda//");
    await until("the help page hand-off", () => openedList().includes(SERVICE + "/ajuda//"));
    // Without a gesture a page opens nothing; with one the browser gets the address, and the page
    // is told that no window opened.
    assert.equal(await page.evaluate(`window.open(${JSON.stringify(SERVICE + "/ajuda")})`), null);
    assert.equal(await page.evaluate(`window.open(${JSON.stringify(SERVICE + "/termos")})`, { gesture: true }), null);
    await until("the new-window hand-off", () => openedList().includes(SERVICE + "/termos"));
    assert.deepEqual(openedList(), [SERVICE + "/ajuda", SERVICE + "/ajuda//", SERVICE + "/termos"]);
    assert.equal(await page.url(), SERVICE + "/");
    assert.equal((await page.targets()).length, 1, "no second window");
    assert.ok(!requests.some((r) => /api|admin|ajuda|termos/.test(r)), requests.join(" "));

    await go(SERVICE + "/sala/KILU-ABC123");
    await until("the room page", async () => (await page.url()) === SERVICE + "/sala/KILU-ABC123");

    // A failed load lands on the offline page, where the main-window commands still answer.
    await go(SERVICE + "/down");
    await until("the offline page", async () => (await page.url()) === OFFLINE);
    await until("the offline page's script", () =>
      page.evaluate("document.readyState === 'complete' && !!window.kiluDesktop").catch(() => false));
    assert.ok((await page.call("desktop_state")).ok);
    // Served with the local pages' policy as its first head element; its own script runs under it.
    assert.equal(
      await page.evaluate(`document.head.firstElementChild.getAttribute("http-equiv") + "|" +
        document.head.firstElementChild.content`),
      "Content-Security-Policy|" + localPagePolicy());
    screenshot("offline-page.png");
    // A local page may frame the local origin, whose unknown paths answer the placeholder page.
    await page.evaluate(`new Promise((resolve) => {
      const frame = Object.assign(document.createElement("iframe"), { src: "kilu://localhost/sala/nada" });
      frame.addEventListener("load", () => resolve(true), { once: true });
      document.body.append(frame);
    })`);
    assert.equal(await page.evaluate("document.querySelector('iframe').contentDocument.body.innerText.trim()"),
      "Conectando ao KILU Vazaz…");

    // Its retry loads the service's origin again.
    const before = requests.filter((r) => r === "/").length;
    await page.evaluate("document.getElementById('retry').click(); true");
    await until("the reload", () => requests.filter((r) => r === "/").length === before + 1);
    await until("the service page again", async () => (await page.url()) === SERVICE + "/");
    await until("the page", () => page.evaluate("document.readyState === 'complete'").catch(() => false));

    // Closing the main window ends the program with the loop's exit code.
    page.evaluate("window.__KILU_IPC__.invoke('desktop_window', {action: 'close'}); true").catch(() => {});
    let timer;
    const code = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r("still running"), 60000)))]);
    clearTimeout(timer);
    assert.equal(code, 0, run.stderr.slice(-2000));
  } finally {
    cleanup();
  }
});

// Drags with the primary button held, through real pointer events of the X server.
const drag = (fromX, fromY, toX, toY) => execFileSync("xdotool", [
  "mousemove", String(fromX), String(fromY), "sleep", "0.2", "mousedown", "1", "sleep", "0.2",
  "mousemove", String((fromX + toX) >> 1), String((fromY + toY) >> 1), "sleep", "0.2",
  "mousemove", String(toX), String(toY), "sleep", "0.2", "mouseup", "1", "sleep", "0.3"]);

// Adds a frame of `src` at the top left of the page, 300 x 150, and waits for it to load.
const addFrame = (page, src) =>
  page.evaluate(`new Promise((resolve) => {
    const frame = Object.assign(document.createElement("iframe"), { src: ${JSON.stringify(src)} });
    frame.style.cssText = "position:fixed;left:0;top:100px;width:300px;height:150px;border:0;z-index:10";
    frame.addEventListener("load", () => resolve(true), { once: true });
    document.body.append(frame);
  })`);

const frameUrls = async (page) => {
  const { frameTree } = await page.send("Page.getFrameTree");
  return (frameTree.childFrames ?? []).map((child) => child.frame.unreachableUrl ?? child.frame.url);
};

test("the real program: full screen, dialogs, frames, blank pages, unasked windows, edges", { timeout: 240000 }, async () => {
  const { page, openedList, cleanup, port } = await launch();
  try {
    // Full screen on the page's request: the window fills the screen and the caption has no height.
    await page.evaluate("document.documentElement.requestFullscreen().then(() => true)", { gesture: true });
    await until("the full-screen window", () => page.evaluate(
      "document.documentElement.hasAttribute('data-native-document-fullscreen') && innerWidth === screen.width"));
    assert.equal((await page.call("desktop_state")).ok.fullscreen, true);
    assert.equal(await page.evaluate("document.getElementById('kiluNativeTitlebar').getBoundingClientRect().height"), 0);
    assert.equal(await page.evaluate("getComputedStyle(document.body).paddingTop"), "0px");
    screenshot("service-fullscreen.png");
    await page.evaluate("document.exitFullscreen().then(() => true)");
    await until("the window back from full screen", () => page.evaluate(
      "!document.documentElement.hasAttribute('data-native-document-fullscreen') && innerWidth === 1240"));
    assert.equal((await page.call("desktop_state")).ok.fullscreen, false);

    // A modal dialog opens below the title bar, which moves into it and stays clickable.
    const dialog = await page.evaluate(`(async () => {
      const dialog = document.createElement("dialog");
      dialog.innerHTML = "<h2>Preferências</h2>" + "<p>Uma linha de ajustes.</p>".repeat(40);
      document.body.append(dialog);
      dialog.showModal();
      await new Promise((resolve) => setTimeout(resolve, 50));
      const bar = document.getElementById("kiluNativeTitlebar");
      const box = dialog.getBoundingClientRect();
      const close = bar.querySelector("[data-native-action=minimize]").getBoundingClientRect();
      const hit = document.elementFromPoint(close.x + close.width / 2, close.y + close.height / 2);
      const cs = getComputedStyle(dialog);
      window.__dbg = [cs.position, cs.top, cs.bottom, cs.maxHeight, cs.marginTop, dialog.getAttribute("data-native-modal"), [...document.styleSheets].map((x) => x.cssRules.length)];
      return { top: box.top, bottom: box.bottom, inside: bar.parentElement === dialog,
        barHeight: bar.getBoundingClientRect().height, hit: hit?.closest("[data-native-action]")?.dataset.nativeAction ?? null };
    })()`);
    assert.ok(dialog.top >= 28, JSON.stringify(dialog) + JSON.stringify(await page.evaluate("window.__dbg")));
    assert.ok(dialog.bottom <= 820, JSON.stringify(dialog));
    assert.deepEqual([dialog.inside, dialog.barHeight, dialog.hit], [true, 28, "minimize"]);
    await sleep(300);
    screenshot("modal-dialog.png");
    await page.evaluate("document.querySelector('dialog').close(); document.querySelector('dialog').remove(); true");

    // The local pages are never framed by another origin; a local frame of a local page is.
    await addFrame(page, OFFLINE);
    await addFrame(page, "kilu://localhost/capture.html");
    const frames = (await page.send("Page.getFrameTree")).frameTree.childFrames.map((child) => child.frame);
    assert.deepEqual(frames.slice(1).map((frame) => [frame.url, frame.unreachableUrl]), [
      ["chrome-error://chromewebdata/", OFFLINE],
      ["chrome-error://chromewebdata/", "kilu://localhost/capture.html"],
    ]);
    await page.evaluate("document.querySelectorAll('iframe').forEach((f, i) => i && f.remove()); true");

    // about:blank is outside the table: neither the page nor a clicked third-party frame gets there.
    const serviceReady = () => until("the service page back", async () => (await page.url()) === SERVICE + "/" &&
      page.evaluate("document.readyState === 'complete' && !!window.kiluDesktop").catch(() => false));

    // Same-document changes of the address are the page's own and stay.
    await page.evaluate("history.pushState({}, '', '/termos'); location.hash = 'x'; true");
    await sleep(500);
    assert.equal(await page.url(), SERVICE + "/termos#x");
    await page.evaluate("history.replaceState({}, '', '/'); true");
    await page.evaluate("location.href = 'about:blank'; true");
    await sleep(500);
    await serviceReady();
    await addFrame(page, `https://127.0.0.1:${port}/busting`);
    await page.click(150, 175);
    await sleep(500);
    await serviceReady();
    assert.equal(await page.evaluate("document.querySelectorAll('iframe').length"), 1, "the page was loaded again");

    // A third-party frame opens nothing unasked; a click in it hands the address over, and its
    // window.open answers null.
    assert.deepEqual(openedList(), [], "nothing was handed over on the way");
    const before = openedList().length;
    await page.evaluate("window.__popup = null; addEventListener('message', (e) => { if (e.data.opened) __popup = e.data.opened; }); true");
    await addFrame(page, `https://127.0.0.1:${port}/popups`);
    await sleep(500);
    await page.click(150, 175);
    await until("the frame's answer", () => page.evaluate("window.__popup"));
    assert.equal(await page.evaluate("window.__popup"), "null");
    await until("the clicked hand-off", () => openedList().length > before);
    await sleep(300);
    assert.deepEqual(openedList().slice(before), [SERVICE + "/termos"]);

    // Addresses reach the browser in their standard form.
    assert.deepEqual(await page.call("desktop_open_web", { url: `https://@${SERVICE_HOST}:443/privacidade` }), { ok: null });
    await until("the normalised hand-off", () => openedList().includes(SERVICE + "/privacidade"));
    assert.ok(!openedList().some((url) => url.includes("@") || url.includes(":443")), openedList().join(" "));

    // The undecorated window resizes from its edges and keeps its minimum size.
    const box = await page.evaluate("({ x: screenX, y: screenY, w: innerWidth, h: innerHeight })");
    drag(box.x + box.w - 2, box.y + 300, box.x + box.w + 98, box.y + 300);
    await until("a wider window", () => page.evaluate(`innerWidth === ${box.w + 100}`), 20000);
    drag(box.x + 300, box.y + box.h - 2, box.x + 300, box.y + box.h - 702);
    await until("the minimum height", () => page.evaluate("innerHeight === 560"), 20000);
    const corner = await page.evaluate("({ x: screenX, y: screenY, w: innerWidth, h: innerHeight })");
    drag(corner.x + 1, corner.y + 1, corner.x + 901, corner.y - 49);
    const moved = [corner.x + corner.w - 800, corner.y - 50, 800, 610];
    await until("the minimum width from the top left corner", async () =>
      JSON.stringify(await page.evaluate("[screenX, screenY, innerWidth, innerHeight]")) === JSON.stringify(moved), 20000)
      .catch(async (e) => { throw new Error(e.message + JSON.stringify([corner, await page.evaluate("[screenX, screenY, innerWidth, innerHeight]")])); });
  } finally {
    cleanup();
  }
});

test("the real program under a window manager: resized from its edges by it, full screen", { timeout: 180000 }, async () => {
  const { page, cleanup } = await launch({ windowManager: true });
  const geometry = () => page.evaluate("[screenX, screenY, innerWidth, innerHeight]");
  try {
    const [x, y, w, h] = await geometry();
    assert.deepEqual([w, h], [1240, 820]);
    // A window manager under load may miss a press that comes while it is still busy with the
    // previous resize: the drag is tried again from the window's current edges.
    const dragUntil = async (what, from, to, probe) => {
      for (let attempt = 1; ; ++attempt) {
        const [gx, gy, gw, gh] = await geometry();
        drag(...from(gx, gy, gw, gh), ...to);
        try {
          return await until(what, probe, 10000);
        } catch (error) {
          if (attempt === 3) throw new Error(error.message + " " + JSON.stringify(await geometry()));
        }
      }
    };
    await dragUntil("a wider window", (gx, gy, gw) => [gx + gw - 2, y + 300], [x + w + 98, y + 300],
      async () => (await geometry())[2] === w + 100);
    await dragUntil("the minimum size", (gx, gy, gw, gh) => [gx + gw - 2, gy + gh - 2], [x + 300, y + 100],
      async () => JSON.stringify((await geometry()).slice(2)) === JSON.stringify([800, 560]));

    await page.evaluate("document.documentElement.requestFullscreen().then(() => true)", { gesture: true });
    await until("the full-screen window", async () =>
      JSON.stringify(await geometry()) === JSON.stringify([0, 0, 1920, 1080]), 20000);
    await page.evaluate("document.exitFullscreen().then(() => true)");
    await until("the window as it was", async () =>
      JSON.stringify((await geometry()).slice(2)) === JSON.stringify([800, 560]), 20000);
  } finally {
    cleanup();
  }
});

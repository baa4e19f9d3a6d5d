// The source picker in the real program under Xvfb: the page's kiluNativeMedia.capture opens the
// "capture" window on the local picker page, which lists the monitors and a test window, draws
// thumbnails and answers through its commands; cancelling, closing the picker and a new main page
// each end the pick. Screenshots land in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { BINARY_DIR, LOCAL_ORIGIN, launch, screenshot, sleep, until, untilThumbnail, windowPage } from "./program_harness.mjs";

const PICKER = LOCAL_ORIGIN + "/capture.html";
const SHOTS = path.join(BINARY_DIR, "tests/desktop");

const ROOM_PAGE = `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8"><title>Sala</title></head>
<body><h1>Sala de teste</h1></body></html>`;
const serve = (req, res) => {
  res.setHeader("content-type", "text/html; charset=utf-8");
  res.end(ROOM_PAGE);
};

// The picker page once it shows its listing; with `present` false, waits for it to close.
async function pickerPage(run, { present = true } = {}) {
  const page = await windowPage(run, PICKER, { present });
  if (!present) return null;
  await until("the picker's listing", () =>
    page.evaluate("document.querySelectorAll('#sources .source').length > 0").catch(() => false), 20000)
    .catch(async (error) => {
      const seen = await page.evaluate("document.getElementById('status').textContent").catch((e) => e.message);
      throw new Error(`${error.message}: ${seen}; ${run.report()}`);
    });
  return page;
}

const startCapture = (run) =>
  run.page.evaluate(`(() => { window.__capture = kiluNativeMedia.capture({ resolution: 720, fps: 30, bitrate: 2000000, audio: true }).then(
    () => ({ ok: true }), (e) => ({ name: e.name, message: e.message })); return true; })()`);

test("the real program: the picker window, its listing, thumbnails and the ends of a pick", { timeout: 180000 }, async () => {
  // Windows are listed once a window manager has given them their state.
  const run = await launch({ serve, ready: "typeof kiluNativeMedia === 'object'", windowManager: true });
  const marker = spawn("xmessage", ["-title", "kilu-pattern", "-geometry", "320x120+40+40", "Janela de teste"], { stdio: "ignore" });
  try {
    await startCapture(run);
    let picker = await pickerPage(run);
    const seen = await picker.evaluate(`(() => ({
      title: document.title,
      options: [window.KILU_CAPTURE_OPTIONS.fps, window.KILU_CAPTURE_OPTIONS.audio, typeof window.KILU_CAPTURE_OPTIONS.theme],
      audio: document.getElementById("audio").checked,
    }))()`);
    assert.deepEqual(seen, { title: "Compartilhar — KILU Vazaz", options: [30, true, "object"], audio: true });

    const listed = await until("the test window in the listing", async () => {
      const sources = await picker.call("desktop_media_sources");
      return sources.ok?.some((s) => s.name === "kilu-pattern") ? sources.ok : null;
    }, 20000);
    const monitors = listed.filter((s) => s.kind === "monitor");
    const windows = listed.filter((s) => s.kind === "window");
    assert.deepEqual(monitors.map((s) => [s.name, s.icon]), [["Tela 1", null]]);
    assert.match(monitors[0].application, /^\d+ × \d+$/);
    assert.deepEqual(Object.keys(listed[0]), ["id", "name", "kind", "application", "icon"]);
    const pattern = windows.find((s) => s.name === "kilu-pattern");
    assert.ok(pattern, JSON.stringify(windows));
    assert.equal(typeof pattern.application, "string");
    assert.ok(!windows.some((s) => s.name.includes("KILU Vazaz")), "the program's own windows are left out");
    assert.ok(new Set(listed.map((s) => s.id)).size === listed.length);

    // The page's own listing went stale with that call: a refresh lists anew, thumbnails follow.
    await picker.evaluate(`document.getElementById("refresh").click(), true`);
    await untilThumbnail(run, picker, `document.querySelector(".source")`);
    const thumbnail = await picker.call("desktop_media_thumbnail", { source: listed[0].id });
    assert.deepEqual(thumbnail, { err: "Janela indisponível" }, "ids of an earlier listing are gone");
    assert.deepEqual(await picker.call("desktop_media_picker_window", { action: "maximize" }), { err: "Ação inválida" });
    assert.deepEqual(await picker.call("desktop_media_select", { source: "native-0", audio: true }), { err: "Escolha uma tela ou janela" });
    assert.deepEqual(await run.page.call("desktop_media_pick", { options: { resolution: 720, fps: 30, bitrate: 2000000, audio: false } }), { err: "O seletor já está aberto" });
    assert.deepEqual(await run.page.call("desktop_media_stop", { session: "native-999" }), { ok: null });

    // The picker page may not leave its address.
    await picker.evaluate(`location.href = "${PICKER}?x=1", true`);
    await sleep(500);
    assert.equal(await picker.evaluate("location.href"), PICKER);

    await picker.evaluate(`document.querySelector('.kind[data-kind="window"]').click(), true`);
    await until("the window cards", () =>
      picker.evaluate(`[...document.querySelectorAll(".source-name")].some((n) => n.textContent === "kilu-pattern")`), 10000);
    await picker.evaluate(`[...document.querySelectorAll(".source")].find((c) => c.textContent.includes("kilu-pattern")).click(), true`);
    await sleep(1500);
    screenshot(SHOTS, "picker-window.png");

    // Cancel: the pick rejects as the page's own cancellation and the picker closes.
    picker.fire(`document.getElementById("cancel").click()`);
    await pickerPage(run, { present: false });
    assert.deepEqual(await run.page.evaluate("window.__capture"), { name: "AbortError", message: "Seleção cancelada" });
    picker.close();

    // Closing the picker window itself cancels the pick.
    await startCapture(run);
    picker = await pickerPage(run);
    picker.fire(`window.__KILU_IPC__.invoke("desktop_media_picker_window", { action: "close" })`);
    await pickerPage(run, { present: false });
    assert.deepEqual(await run.page.evaluate("window.__capture"), { name: "AbortError", message: "Seleção cancelada" });
    picker.close();

    // A new main page ends the open pick and closes the picker.
    await startCapture(run);
    picker = await pickerPage(run);
    picker.close();
    run.page.fire("location.reload()");
    await pickerPage(run, { present: false });
    await until("the service page again", () => run.page.evaluate("document.readyState === 'complete' && typeof kiluNativeMedia === 'object'").catch(() => false));
    await startCapture(run);
    picker = await pickerPage(run);
    picker.close();
  } finally {
    run.cleanup();
    marker.kill("SIGTERM");
  }
});

// The source picker in the real program under Xvfb: the page's kiluNativeMedia.capture opens the
// "capture" window on the local picker page, which lists the monitors and a test window, draws
// thumbnails and answers through its commands; cancelling, closing the picker and a new main page
// each end the pick. Screenshots land in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, mkdirSync, rmSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const BINARY_DIR = process.env.KILU_BINARY_DIR;
const PROGRAM = path.join(BINARY_DIR, "src/app/kilu-vazaz");
const SERVICE = process.env.KILU_SERVICE_ORIGIN ?? "https://vazaz.kilu.app";
const SERVICE_HOST = new URL(SERVICE).host;
const PICKER = "kilu://localhost/capture.html";
const SHOTS = path.join(BINARY_DIR, "tests/desktop");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

function certificate(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
    "-out", cert, "-days", "2", "-subj", "/CN=" + SERVICE_HOST,
    "-addext", `subjectAltName=DNS:${SERVICE_HOST},IP:127.0.0.1`,
  ], { stdio: "ignore" });
  const spki = execFileSync("sh", ["-c",
    `openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`,
  ]).toString().trim();
  return { key: readFileSync(key), cert: readFileSync(cert), spki };
}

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

function startService(tls) {
  const requests = [];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push(req.url);
    if (req.url === "/down") {
      req.socket.destroy();
      return;
    }
    res.setHeader("content-type", "text/html; charset=utf-8");
    const pages = { "/frame": FRAME_PAGE, "/busting": BUSTING_FRAME, "/popups": POPUP_FRAME(SERVICE) };
    res.end(pages[req.url] ?? servicePage(server.address().port));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests })));
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A minimal DevTools client for one page target.
class Page {
  constructor(devtools) {
    this.devtools = devtools;
    this.next = 0;
    this.waiting = new Map();
  }
  async targets() {
    try {
      const list = await (await fetch(`http://127.0.0.1:${this.devtools}/json/list`)).json();
      return list.filter((t) => t.type === "page");
    } catch {
      return [];
    }
  }
  async url() {
    return (await this.targets())[0]?.url;
  }
  async connect() {
    const [target] = await until("the main page target", async () => {
      const targets = await this.targets();
      return targets.length ? targets : null;
    });
    this.socket = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      this.socket.onopen = resolve;
      this.socket.onerror = reject;
    });
    this.socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const entry = this.waiting.get(message.id);
      if (!entry) return;
      this.waiting.delete(message.id);
      message.error ? entry.reject(new Error(message.error.message)) : entry.resolve(message.result);
    };
  }
  send(method, params) {
    const id = ++this.next;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }
  async evaluate(expression, { gesture = false } = {}) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", {
      expression, awaitPromise: true, returnByValue: true, userGesture: gesture,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  }
  // One IPC call through the page's own invoke function: {ok: result} or {err: rejection}.
  call(command, args) {
    const argText = args === undefined ? "" : ", " + JSON.stringify(args);
    return this.evaluate(`window.__KILU_IPC__.invoke(${JSON.stringify(command)}${argText})
      .then((ok) => ({ ok }), (err) => ({ err }))`);
  }
  // A real click of the primary button at a point of the viewport (a user gesture in any frame).
  async click(x, y) {
    for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
      await this.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1 });
    }
  }
  close() {
    this.socket?.close();
  }
}

function screenshot(name) {
  mkdirSync(SHOTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(SHOTS, name)]);
}

// Starts the program against the fixture; the default browser is a stub that records what it
// was asked to open.
async function launch({ windowManager = false } = {}) {
  assert.ok(existsSync(PROGRAM), "build kilu-vazaz first");
  let manager = null;
  if (windowManager) {
    // openbox on this display, started before the program so that it manages its window.
    manager = spawn("openbox", [], { stdio: "ignore" });
    await until("openbox", () => {
      try {
        return execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).toString().includes("window id");
      } catch {
        return false;
      }
    }, 20000);
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), "kilu-main-window-"));
  const tls = certificate(dir);
  const { server, requests } = await startService(tls);
  const port = server.address().port;
  const devtools = await freePort();

  const bin = path.join(dir, "bin");
  const opened = path.join(dir, "opened.txt");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  const openedList = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

  const program = spawn(PROGRAM, [
    "--webEngineArgs",
    `--host-resolver-rules=MAP ${SERVICE_HOST} 127.0.0.1:${port}`,
    `--ignore-certificate-errors-spki-list=${tls.spki}`,
    `--remote-debugging-port=${devtools}`,
  ], {
    env: {
      ...process.env,
      HOME: path.join(dir, "home"),
      XDG_DATA_HOME: path.join(dir, "data"),
      PATH: bin + ":" + process.env.PATH,
      QTWEBENGINE_DISABLE_SANDBOX: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const run = { server, requests, port, openedList, program, stderr: "", page: new Page(devtools) };
  program.stderr.on("data", (chunk) => (run.stderr += chunk));
  run.exited = new Promise((resolve) => program.on("exit", (code) => resolve(code)));
  run.cleanup = () => {
    run.page.close();
    if (program.exitCode === null) program.kill("SIGKILL");
    if (manager !== null && manager.exitCode === null) manager.kill("SIGTERM");
    server.close();
    rmSync(dir, { recursive: true, force: true });
  };
  await run.page.connect();
  await until("the service page", async () => (await run.page.url()) === SERVICE + "/");
  await until("the page and its frame", () =>
    run.page.evaluate("document.readyState === 'complete' && !!window.__frameReport").catch(() => false));
  return run;
}


// A DevTools client for the picker page: the second page target, by its address.
async function pickerPage(run, { present = true } = {}) {
  const targets = async () => (await run.page.targets()).filter((t) => t.url.startsWith(PICKER));
  if (!present) {
    await until("the picker to close", async () => (await targets()).length === 0, 20000);
    return null;
  }
  const [target] = await until("the picker page", async () => {
    const list = await targets();
    return list.length ? list : null;
  }, 20000);
  const page = new Page(run.page.devtools);
  page.targets = async () => [target];
  await page.connect();
  await until("the picker's listing", () =>
    page.evaluate("document.querySelectorAll('#sources .source').length > 0").catch(() => false), 20000);
  return page;
}

const startCapture = (run) =>
  run.page.evaluate(`(() => { window.__capture = kiluNativeMedia.capture({ resolution: 720, fps: 30, bitrate: 2000000, audio: true }).then(
    () => ({ ok: true }), (e) => ({ name: e.name, message: e.message })); return true; })()`);

test("the real program: the picker window, its listing, thumbnails and the ends of a pick", { timeout: 180000 }, async () => {
  // Windows are listed once a window manager has given them their state.
  const run = await launch({ windowManager: true });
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
    await until("a thumbnail", () => picker.evaluate("document.querySelectorAll('.source-preview').length > 0"), 20000);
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
    screenshot("picker-window.png");

    // Cancel: the pick rejects as the page's own cancellation and the picker closes.
    await picker.evaluate(`document.getElementById("cancel").click(), true`);
    await pickerPage(run, { present: false });
    assert.deepEqual(await run.page.evaluate("window.__capture"), { name: "AbortError", message: "Seleção cancelada" });
    picker.close();

    // Closing the picker window itself cancels the pick.
    await startCapture(run);
    picker = await pickerPage(run);
    // Asked from a timer, so the evaluation returns before its page goes away.
    await picker.evaluate(`setTimeout(() => window.__KILU_IPC__.invoke("desktop_media_picker_window", { action: "close" }), 0), true`);
    await pickerPage(run, { present: false });
    assert.deepEqual(await run.page.evaluate("window.__capture"), { name: "AbortError", message: "Seleção cancelada" });
    picker.close();

    // A new main page ends the open pick and closes the picker.
    await startCapture(run);
    picker = await pickerPage(run);
    picker.close();
    await run.page.evaluate("setTimeout(() => location.reload(), 0), true");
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

// The real program under Xvfb: its main window opens the service's origin, which the engine
// resolves to a loopback HTTPS fixture trusted by its key alone (engine switches given on the
// command line; the program has no test hook). The test drives the page over the engine's
// DevTools endpoint and checks the page IPC, the guard matrix, the link policy, the offline
// fall-back and the close. Screenshots land in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, mkdirSync, rmSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { localPagePolicy } from "../page/harness.mjs";

const BINARY_DIR = process.env.KILU_BINARY_DIR;
const PROGRAM = path.join(BINARY_DIR, "src/app/kilu-vazaz");
const SERVICE = process.env.KILU_SERVICE_ORIGIN ?? "https://vazaz.kilu.app";
const SERVICE_HOST = new URL(SERVICE).host;
const OFFLINE = "kilu://localhost/offline.html";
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

function startService(tls) {
  const requests = [];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push(req.url);
    if (req.url === "/down") {
      req.socket.destroy();
      return;
    }
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.end(req.url === "/frame" ? FRAME_PAGE : servicePage(server.address().port));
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
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", {
      expression, awaitPromise: true, returnByValue: true,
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
  close() {
    this.socket?.close();
  }
}

function screenshot(name) {
  mkdirSync(SHOTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(SHOTS, name)]);
}

test("the real program: page IPC, guards, link policy, offline fall-back and close", { timeout: 240000 }, async () => {
  assert.ok(existsSync(PROGRAM), "build kilu-vazaz first");
  const dir = mkdtempSync(path.join(os.tmpdir(), "kilu-main-window-"));
  const tls = certificate(dir);
  const { server, requests } = await startService(tls);
  const port = server.address().port;
  const devtools = await freePort();

  // The default browser is a stub that records what it was asked to open.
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
  let stderr = "";
  program.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => program.on("exit", (code) => resolve(code)));

  const page = new Page(devtools);
  try {
    await page.connect();
    await until("the service page", async () => (await page.url()) === SERVICE + "/");
    await until("the page and its frame", () =>
      page.evaluate("document.readyState === 'complete' && !!window.__frameReport").catch(() => false));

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
    await page.evaluate(`window.open(${JSON.stringify(SERVICE + "/termos")}); true`);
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
    assert.equal(code, 0, stderr.slice(-2000));
  } finally {
    page.close();
    if (program.exitCode === null) program.kill("SIGKILL");
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

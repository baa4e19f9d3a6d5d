// The program tests' shared harness: the real program under Xvfb, its main window on the service's
// origin, which the engine resolves to a loopback HTTPS fixture trusted by its key alone (engine
// switches given on the command line; the program has no test hook), and a small DevTools client
// that drives its pages.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, mkdirSync, rmSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { freePort, until } from "../page/webview.mjs";

export { freePort, until };

export const BINARY_DIR = process.env.KILU_BINARY_DIR ?? path.resolve(import.meta.dirname, "../../build/release");
export const PROGRAM = path.join(BINARY_DIR, "src/app/kilu-vazaz");
export const SERVICE = process.env.KILU_SERVICE_ORIGIN ?? "https://vazaz.kilu.app";
export const SERVICE_HOST = new URL(SERVICE).host;
export const LOCAL_ORIGIN = "kilu://localhost";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A self-signed certificate for the service's host and 127.0.0.1, with the base64 SHA-256 of its
// public key, which engines trust through --ignore-certificate-errors-spki-list.
export function certificate(dir) {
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

// The engine switches that send the service's host to the fixture and trust its certificate.
export const serviceSwitches = (port, tls) => [
  `--host-resolver-rules=MAP ${SERVICE_HOST} 127.0.0.1:${port}`,
  `--ignore-certificate-errors-spki-list=${tls.spki}`,
];

// The service's fixture on loopback HTTPS: `serve(req, res, port)` answers every request.
export function startService(tls, serve) {
  const requests = [];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push(req.url);
    serve(req, res, server.address().port);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests })));
}

// A minimal DevTools client for one page target.
export class Page {
  constructor(devtools, target = null) {
    this.devtools = devtools;
    this.target = target;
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
    const target = this.target ?? (await until("the main page target", async () => (await this.targets())[0]));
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
    // A page that goes away takes its unanswered calls with it.
    this.socket.onclose = () => {
      for (const entry of this.waiting.values()) entry.reject(new Error("the page is gone: " + (this.target?.url ?? "the main page")));
      this.waiting.clear();
    };
  }
  send(method, params) {
    if (this.socket?.readyState !== WebSocket.OPEN) return Promise.reject(new Error("the page is gone"));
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
  // Runs an action that may end the page itself: its answer can be lost with the page, so it is
  // not awaited.
  fire(expression) {
    this.evaluate(`setTimeout(() => { ${expression}; }, 0), true`).catch(() => {});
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
  // The page as a PNG file.
  async capture(file) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(data, "base64"));
  }
  close() {
    this.socket?.close();
  }
}

// The whole X screen as a PNG file.
export function screenshot(dir, name) {
  mkdirSync(dir, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(dir, name)]);
}

// openbox on this display, once it manages windows.
export async function startWindowManager() {
  const manager = spawn("openbox", [], { stdio: "ignore" });
  await until("openbox", () => {
    try {
      return execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).toString().includes("window id");
    } catch {
      return false;
    }
  }, 20000);
  return manager;
}

// Starts the program against a fixture that `serve` answers, and waits until the service's page
// has loaded and `ready` (an expression in that page) holds. The default browser is a stub that
// records what it was asked to open.
export async function launch({ serve, ready = "true", windowManager = false, env = {} }) {
  assert.ok(existsSync(PROGRAM), "build kilu-vazaz first");
  const manager = windowManager ? await startWindowManager() : null;
  const dir = mkdtempSync(path.join(os.tmpdir(), "kilu-program-"));
  const tls = certificate(dir);
  const { server, requests } = await startService(tls, serve);
  const port = server.address().port;
  const devtools = await freePort();

  const bin = path.join(dir, "bin");
  const opened = path.join(dir, "opened.txt");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  const openedList = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

  const program = spawn(PROGRAM, [
    "--webEngineArgs", ...serviceSwitches(port, tls), `--remote-debugging-port=${devtools}`,
  ], {
    env: {
      ...process.env,
      HOME: path.join(dir, "home"),
      XDG_DATA_HOME: path.join(dir, "data"),
      PATH: bin + ":" + process.env.PATH,
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const run = { dir, tls, server, requests, port, openedList, program, stderr: "", page: new Page(devtools) };
  program.stderr.on("data", (chunk) => (run.stderr += chunk));
  run.exited = new Promise((resolve) => program.on("exit", (code) => resolve(code)));
  // What the program said last and how it ended, for failure messages.
  run.report = () => `program exit ${program.exitCode} ${program.signalCode ?? ""}\n${run.stderr.slice(-3000)}`;
  run.cleanup = () => {
    run.page.close();
    if (program.exitCode === null) program.kill("SIGKILL");
    if (manager !== null && manager.exitCode === null) manager.kill("SIGTERM");
    server.close();
    server.closeAllConnections?.();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await run.page.connect();
    await until("the service page", async () => (await run.page.url()) === SERVICE + "/");
    await until("the service page to be ready", () =>
      run.page.evaluate(`document.readyState === 'complete' && !!(${ready})`).catch(() => false));
  } catch (error) {
    run.cleanup();
    throw error;
  }
  return run;
}

// A DevTools client for a second window's page, found by its address; null once none is left
// when `present` is false.
export async function windowPage(run, url, { present = true, limitMs = 20000 } = {}) {
  const targets = async () => (await run.page.targets()).filter((t) => t.url.startsWith(url));
  if (!present) {
    await until("the window of " + url + " to close", async () => (await targets()).length === 0, limitMs);
    return null;
  }
  const target = await until("the window of " + url, async () => (await targets())[0], limitMs)
    .catch((error) => {
      throw new Error(error.message + "; " + run.report());
    });
  const page = new Page(run.page.devtools, target);
  await page.connect();
  return page;
}

export const PICKER = LOCAL_ORIGIN + "/capture.html";

// Drives the picker page the way a user does: the window tab, the window titled `title` (the
// listing is refreshed until it appears), its card chosen once its thumbnail shows. Returns the
// picker page, ready for its share button.
export async function chooseWindow(run, title) {
  const picker = await windowPage(run, PICKER);
  await until("the picker's listing", () =>
    picker.evaluate("document.querySelectorAll('#sources .source').length > 0").catch(() => false), 20000);
  await picker.evaluate(`document.querySelector('.kind[data-kind="window"]').click(), true`);
  const card = `[...document.querySelectorAll(".source")].find((c) =>
    c.querySelector(".source-name").textContent === ${JSON.stringify(title)})`;
  await until(`the card of ${title}`, async () => {
    if (await picker.evaluate(`!!${card}`)) return true;
    await picker.evaluate(`document.getElementById("refresh").click(), true`);
    await sleep(500);
    return false;
  }, 20000);
  await untilThumbnail(run, picker, card);
  await picker.evaluate(`${card}.click(), true`);
  return picker;
}

// Waits until the card that the page expression `card` finds shows its thumbnail. A thumbnail
// that gets no frame within its 0.9 s comes back null and is not asked for again in that listing,
// which a busy machine can cause; the listing is then refreshed every 5 s, as a user would.
export async function untilThumbnail(run, picker, card) {
  let refreshed = Date.now();
  await until("the card's thumbnail", async () => {
    if (await picker.evaluate(`!!${card}?.querySelector(".source-preview")`)) return true;
    if (Date.now() - refreshed < 5000) return false;
    refreshed = Date.now();
    await picker.evaluate(`document.getElementById("refresh").click(), true`);
    return false;
  }, 30000).catch(async (error) => {
    const seen = await picker.evaluate(`JSON.stringify([document.visibilityState,
      [...document.querySelectorAll(".source")].map((c) => c.dataset.id)])`).catch((e) => e.message);
    throw new Error(`${error.message}: ${seen}; ${run.report()}`);
  });
}

// The capture tests' colour bars in a window titled `title` (kilu_colour_bars), whose process
// plays a tone of `hz` through its child `tonePlayer` when one is given; resolves once it shows.
export async function startColourBars(binary, title, tonePlayer = null, hz = 1000) {
  const args = tonePlayer ? [title, tonePlayer, String(hz)] : [title];
  const bars = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    bars.stdout.once("data", resolve);
    bars.once("exit", (code) => reject(new Error("the colour bar window ended: " + code)));
  });
  return bars;
}

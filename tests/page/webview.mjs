// The page tests' driver for the program's own engine: a Qt WebEngine window (page_webview_host)
// under Xvfb, driven over its DevTools endpoint with the raw protocol. It offers the part of a
// playwright page that the page tests use: evaluate, waits, clicks, keys, reload, screenshots.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import net from "node:net";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export async function until(what, probe, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what);
    }
    await sleep(50);
  }
}

// One DevTools session on the page target.
class Session {
  constructor(socket) {
    this.socket = socket;
    this.next = 0;
    this.waiting = new Map();
    this.listeners = new Map();
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.id === undefined) {
        for (const listener of this.listeners.get(message.method) ?? []) {
          listener(message.params);
        }
        return;
      }
      const entry = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (entry) {
        message.error ? entry.reject(new Error(message.error.message)) : entry.resolve(message.result);
      }
    };
    socket.onclose = () => {
      for (const entry of this.waiting.values()) {
        entry.reject(new Error("the webview went away"));
      }
      this.waiting.clear();
    };
  }
  send(method, params = {}) {
    const id = ++this.next;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }
  on(method, listener) {
    this.listeners.set(method, [...(this.listeners.get(method) ?? []), listener]);
  }
}

const expressionOf = (fn, arg) => (typeof fn === "function" ? `(${fn})(${JSON.stringify(arg)})` : String(fn));

const KEYS = { Escape: 27, Enter: 13, Tab: 9, " ": 32 };
// The DevTools modifier flags with the virtual-key code and physical key of each modifier.
const MODIFIERS = { Alt: [1, 18, "AltLeft"], Control: [2, 17, "ControlLeft"], Shift: [8, 16, "ShiftLeft"] };

class WebviewPage {
  constructor(session) {
    this.session = session;
    this.keyboard = { press: (key) => this.press(key) };
    this.clock = null;
  }

  async evaluate(fn, arg, contextId = undefined) {
    const { result, exceptionDetails } = await this.session.send("Runtime.evaluate", {
      expression: expressionOf(fn, arg),
      awaitPromise: true,
      returnByValue: true,
      contextId,
    });
    if (exceptionDetails) {
      throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    }
    return result.value;
  }

  waitForFunction(fn, arg, { timeout = 30000 } = {}) {
    const expression = expressionOf(fn, arg);
    return until(expression.slice(0, 120), () => this.evaluate(`!!(${expression})`).catch(() => false), timeout);
  }

  waitForSelector(selector, { state = "visible", timeout = 30000 } = {}) {
    const probe = (sel, wanted) => {
      const element = document.querySelector(sel);
      const visible =
        !!element && element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
      return { attached: !!element, detached: !element, visible, hidden: !visible }[wanted];
    };
    const expression = `(${probe})(${JSON.stringify(selector)}, ${JSON.stringify(state)})`;
    return until(`${selector} ${state}`, () => this.evaluate(expression).catch(() => false), timeout);
  }

  waitForLoadState() {
    return until("the load", () => this.evaluate("document.readyState === 'complete'").catch(() => false));
  }

  async title() {
    return this.evaluate("document.title");
  }

  async reload() {
    await this.session.send("Page.reload");
    await sleep(100);
    await this.waitForLoadState();
  }

  // The frames by their current address, each with its page world.
  frames() {
    return [...this.session.frames].map(([id, url]) => {
      const evaluate = (fn, arg) => this.evaluate(fn, arg, this.session.contexts.get(id));
      return {
        url: () => url,
        evaluate,
        waitForLoadState: () =>
          until("the frame's load", () => evaluate("document.readyState === 'complete'").catch(() => false)),
      };
    });
  }

  // The centre of the first element that matches, scrolled into view.
  async centre(selector, force) {
    if (!force) {
      await until("a visible " + selector, () =>
        this.evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
          return !!e && e.getClientRects().length > 0; })()`));
    }
    const point = await this.evaluate(`(() => {
      const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null;
      e.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    if (point === null) {
      throw new Error("no element matches " + selector);
    }
    return point;
  }

  async mouse(point, button, clickCount) {
    await this.session.send("Input.dispatchMouseEvent", { type: "mouseMoved", ...point });
    for (const type of ["mousePressed", "mouseReleased"]) {
      await this.session.send("Input.dispatchMouseEvent", { type, ...point, button, clickCount });
    }
  }

  async click(selector, { force = false, button = "left", clickCount = 1 } = {}) {
    const point = await this.centre(selector, force);
    for (let count = 1; count <= clickCount; count++) {
      await this.mouse(point, button, count);
    }
  }

  dblclick(selector, options = {}) {
    return this.click(selector, { ...options, clickCount: 2 });
  }

  locator(selector) {
    return {
      click: (options) => this.click(selector, options),
      dblclick: (options) => this.dblclick(selector, options),
    };
  }

  // One key, or a combination such as "Control+Shift+O": the modifiers go down first, the key is
  // pressed with their flags, and they come up after it.
  async press(combination) {
    const parts = combination.split("+");
    const key = parts.pop();
    let modifiers = 0;
    const held = parts.map((name) => {
      const [flag, keyCode, code] = MODIFIERS[name];
      modifiers |= flag;
      return { key: name, code, windowsVirtualKeyCode: keyCode, modifiers };
    });
    const send = (type, event) => this.session.send("Input.dispatchKeyEvent", { type, ...event });
    for (const event of held) {
      await send("rawKeyDown", event);
    }
    const keyCode = KEYS[key] ?? key.toUpperCase().charCodeAt(0);
    const code = /^[A-Za-z]$/.test(key) ? "Key" + key.toUpperCase() : /^[0-9]$/.test(key) ? "Digit" + key : key;
    for (const type of ["keyDown", "keyUp"]) {
      await send(type, { key, code, windowsVirtualKeyCode: keyCode, modifiers });
    }
    for (const event of held.reverse()) {
      await send("keyUp", { ...event, modifiers: 0 });
    }
  }

  async screenshot({ path }) {
    const { data } = await this.session.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(path, Buffer.from(data, "base64"));
  }
}

// A DevTools session on the first page target of the engine listening on `port`, with the page's
// frames, worlds and console errors followed. Returns {session, page, consoleErrors}.
export async function connectPage(port) {
  const target = await until("the webview's page", async () => {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      return list.find((entry) => entry.type === "page");
    } catch {
      return null;
    }
  });
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = reject;
  });
  const session = new Session(socket);
  session.frames = new Map();
  session.contexts = new Map();
  session.on("Page.frameNavigated", ({ frame }) => session.frames.set(frame.id, frame.url));
  session.on("Page.frameDetached", ({ frameId }) => session.frames.delete(frameId));
  session.on("Runtime.executionContextCreated", ({ context: created }) => {
    if (created.auxData?.isDefault) {
      session.contexts.set(created.auxData.frameId, created.id);
    }
  });

  const consoleErrors = [];
  session.on("Runtime.consoleAPICalled", ({ type, args }) => {
    if (type === "error") {
      consoleErrors.push(args.map((arg) => arg.value ?? arg.description ?? "").join(" "));
    }
  });
  session.on("Runtime.exceptionThrown", ({ exceptionDetails }) =>
    consoleErrors.push(exceptionDetails.exception?.description ?? exceptionDetails.text));
  session.on("Log.entryAdded", ({ entry }) => {
    if (entry.level === "error" && entry.source !== "network") {
      consoleErrors.push(entry.text);
    }
  });
  return { session, page: new WebviewPage(session), consoleErrors };
}

// Starts a webview, routes its requests through `answer` ({status, contentType, body} or null to
// fail), adds `scripts` to every new document and opens `url`. Returns what openPage returns.
export async function openWebviewPage(url, { answer, scripts }) {
  const port = await freePort();
  const host = spawn(process.env.KILU_WEBVIEW_HOST, ["--webEngineArgs", `--remote-debugging-port=${port}`], {
    stdio: ["ignore", "ignore", "ignore"],
  });
  const exited = new Promise((resolve) => host.on("exit", resolve));
  const context = {
    close: async () => {
      session?.socket.close();
      if (host.exitCode === null && host.signalCode === null) {
        host.kill("SIGTERM");
      }
      await exited;
    },
  };
  let session = null;
  try {
    const connected = await connectPage(port);
    session = connected.session;
    const { page, consoleErrors } = connected;
    session.on("Fetch.requestPaused", ({ requestId, request }) => {
      let reply = null;
      try {
        reply = answer(request.url);
      } catch {
        reply = null;
      }
      if (reply === null) {
        session.send("Fetch.failRequest", { requestId, errorReason: "Failed" }).catch(() => {});
        return;
      }
      const body = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body ?? "", "utf8");
      session.send("Fetch.fulfillRequest", {
        requestId,
        responseCode: reply.status ?? 200,
        responseHeaders: [{ name: "Content-Type", value: reply.contentType }],
        body: body.toString("base64"),
      }).catch(() => {});
    });
    await session.send("Fetch.enable", { patterns: [{ urlPattern: "http://*" }, { urlPattern: "https://*" }] });
    await session.send("Page.enable");
    await session.send("Runtime.enable");
    await session.send("Log.enable");
    for (const source of scripts) {
      await session.send("Page.addScriptToEvaluateOnNewDocument", { source });
    }
    await session.send("Page.navigate", { url });
    await until("the page " + url, async () =>
      page.evaluate(`location.href === ${JSON.stringify(new URL(url).href)} && document.readyState === "complete"`)
        .catch(() => false));
    return { context, page, consoleErrors };
  } catch (error) {
    await context.close();
    throw error;
  }
}

// Shared set-up of the page tests: the page script formatted from the real bundle files, headless
// Chromium, a fake service origin and local asset origin served through request interception, and
// a scripted stand-in for the shell's page IPC.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { HEADLESS_FLAGS } from "../support/chromium_viewer.js";

export const SOURCE_DIR = process.env.KILU_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
export const SERVICE_ORIGIN = process.env.KILU_SERVICE_ORIGIN ?? "https://vazaz.kilu.app";
export const VERSION = process.env.KILU_VERSION ?? "0.2.12";
// Chromium cannot intercept a custom scheme, so the local pages are served from a stand-in origin.
// It is not https, exactly as the program's own local origin, so the bridge treats it as local.
export const LOCAL_ORIGIN = "http://kilu.localhost";
export const OFFLINE_URL = LOCAL_ORIGIN + "/offline.html";

const BUNDLE = path.join(SOURCE_DIR, "ui-bundle");

// The asset bundler writes the build's service origin, as a JSON string literal, in place of this
// literal of the desktop bridge; the tests inject and serve the bridge with the same substitution.
const ORIGIN_TOKEN = '"__KILU_SERVICE_ORIGIN__"';

export function bundleFile(name) {
  const file = path.join(BUNDLE, name);
  if (!existsSync(file)) {
    return null;
  }
  const bytes = readFileSync(file);
  if (name !== "desktop.js") {
    return bytes;
  }
  const pieces = bytes.toString("utf8").split(ORIGIN_TOKEN);
  if (pieces.length !== 2) {
    throw new Error(`desktop.js must hold ${ORIGIN_TOKEN} exactly once`);
  }
  return Buffer.from(pieces.join(JSON.stringify(SERVICE_ORIGIN)), "utf8");
}

function bundleText(name) {
  return bundleFile(name)?.toString("utf8") ?? "";
}

// The nine pieces of the page-script template; values are JSON string literals.
export function formatPageScript({
  origin = SERVICE_ORIGIN,
  offlineUrl = OFFLINE_URL,
  version = VERSION,
  css = bundleText("desktop.css"),
  desktop = bundleText("desktop.js"),
  media = bundleText("media.js"),
  overlay = bundleText("overlay.js").replace(/\n$/, ""),
} = {}) {
  return (
    "(()=>{if(window!==window.top||!(location.origin===" +
    JSON.stringify(origin) +
    "||location.href===" +
    JSON.stringify(offlineUrl) +
    "))return;const KILU_DESKTOP_VERSION=" +
    JSON.stringify(version) +
    ";const KILU_DESKTOP_CSS=" +
    JSON.stringify(css) +
    ";" +
    desktop +
    ";" +
    media +
    ";" +
    overlay +
    "})()"
  );
}

const sha256Source = (bytes) => "'sha256-" + createHash("sha256").update(bytes).digest("base64") + "'";

// The content security policy of the local pages: the program's own when its dump tool is built
// (the CMake registration passes it), else the same policy built here from the bundle's scripts.
export function localPagePolicy() {
  const dump = process.env.KILU_PAGE_ASSETS_DUMP;
  if (dump) {
    return execFileSync(dump, ["csp"]).toString("utf8");
  }
  const hashes = ["capture.js", "overlay.js", "desktop.js", "media.js", "offline.js"]
    .map(bundleFile)
    .filter((bytes) => bytes !== null)
    .map(sha256Source)
    .sort();
  return [
    "default-src 'self'",
    ["script-src 'self'", ...hashes].join(" "),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src ipc: http://ipc.localhost " + SERVICE_ORIGIN,
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

// Serves an HTML page of the bundle the way the shell does: the policy as a meta element.
export function withPolicyMeta(html, policy = localPagePolicy()) {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${policy.replaceAll('"', "&quot;")}">`;
  return html.replace(/<head>/i, (head) => head + meta);
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
};

// What the local asset origin answers for a path: the program's own answer when its dump tool is
// built (the placeholder page for paths that name no asset included), else the bundle's file or
// nothing.
export function localAnswer(pathname) {
  const dump = process.env.KILU_PAGE_ASSETS_DUMP;
  if (dump) {
    const out = execFileSync(dump, ["serve", pathname], { maxBuffer: 1 << 24 });
    const end = out.indexOf(10);
    return { status: 200, contentType: out.subarray(0, end).toString("utf8"), body: out.subarray(end + 1) };
  }
  const name = pathname === "/" ? "index.html" : decodeURIComponent(pathname.slice(1));
  const bytes = name.includes("..") ? null : bundleFile(name);
  if (bytes === null) {
    return { status: 404, contentType: CONTENT_TYPES[".txt"], body: "" };
  }
  const extension = path.extname(name);
  const body = extension === ".html" ? withPolicyMeta(bytes.toString("utf8")) : bytes;
  return { status: 200, contentType: CONTENT_TYPES[extension] ?? "application/octet-stream", body };
}

export const DEFAULT_STATE = {
  maximized: false,
  fullscreen: false,
  focused: true,
  minimized: false,
  memoryTarget: "normal",
  version: VERSION,
};

export const NO_UPDATE = { available: false, published: true, recovered: false, version: VERSION, notes: "" };
export const update = (version = "0.3.0", more = {}) => ({
  available: true,
  published: true,
  recovered: false,
  version,
  notes: "Correções",
  ...more,
});

// Answers of the stand-in IPC: {result}, {error} (a rejection with that value) or {hold: true}
// (the call waits until the test settles it through settle()).
export const DEFAULT_ANSWERS = {
  desktop_state: { result: DEFAULT_STATE },
  desktop_window: { result: null },
  desktop_material: { result: false },
  desktop_open_web: { result: null },
  desktop_hardware: { result: { adapters: [] } },
  desktop_update_check: { result: NO_UPDATE },
  desktop_update_install: { hold: true },
};

function installIpc({ answers, withIpc }) {
  window.__mock = { calls: [], pending: {}, answers, violations: [], messages: [] };
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__mock.violations.push(event.violatedDirective + " " + event.blockedURI);
  });
  document.addEventListener("kilu:zorv-message", (event) => {
    window.__mock.messages.push(event.detail);
  });
  if (!withIpc) {
    return;
  }
  window.__KILU_IPC__ = {
    invoke: function (command, args) {
      "use strict";
      const mock = window.__mock;
      mock.calls.push({
        command,
        args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
        detached: this === undefined,
      });
      const answer = mock.answers[command];
      if (answer === undefined) {
        return Promise.reject("Comando desconhecido: " + command);
      }
      if (answer.hold) {
        return new Promise((resolve, reject) => {
          (mock.pending[command] ??= []).push({ resolve, reject });
        });
      }
      return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.result);
    },
  };
}

export const FIXTURE_PAGE = `<!doctype html>
<html lang="pt-BR" data-theme="dark"><head><meta charset="utf-8"><title>Sala</title></head>
<body><div id="app"><h1>Início</h1>
<a id="terms" href="/termos/">Termos</a> <a id="guide" href="/documentos/guia">Guia</a>
<a id="termsx" href="/termosx">Termos x</a> <a id="outside" href="https://outro.example/termos">Fora</a>
<span id="support" data-open-support><b>Suporte</b></span>
</div></body></html>`;

// Which engine the tests drive: Debian's Chromium through playwright, or the program's own
// webview engine over its DevTools endpoint (KILU_PAGE_ENGINE=webview).
export const ENGINE = process.env.KILU_PAGE_ENGINE === "webview" ? "webview" : "chromium";
export const IN_WEBVIEW = ENGINE === "webview";

export async function launchBrowser() {
  if (IN_WEBVIEW) {
    // Every page gets a webview process of its own (see openPage).
    return { close: async () => {} };
  }
  // playwright gives every launch a fresh temporary profile (user-data-dir) of its own.
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: HEADLESS_FLAGS,
  });
}

// What the test origins answer for one address: {status, contentType, body}, or null to fail it.
export function answerRequest(address, pages) {
  if (address in pages) {
    return { status: 200, contentType: CONTENT_TYPES[".html"], body: pages[address] };
  }
  const { origin, pathname } = new URL(address);
  if (origin === LOCAL_ORIGIN) {
    return localAnswer(pathname);
  }
  if (origin === SERVICE_ORIGIN) {
    return { status: 200, contentType: CONTENT_TYPES[".html"], body: FIXTURE_PAGE };
  }
  return null;
}

// Opens `url` in a fresh context. `pages` maps a full address to the HTML served there (other
// addresses of the service origin get FIXTURE_PAGE, the local origin serves the program's answers).
export async function openPage(
  browser,
  url,
  { answers = {}, pages = {}, script = formatPageScript(), scripts = [script], withIpc = true, clock = false } = {},
) {
  const ipc = { answers: { ...DEFAULT_ANSWERS, ...answers }, withIpc };
  if (IN_WEBVIEW) {
    if (clock) {
      throw new Error("the webview runs have no paused clock");
    }
    const { openWebviewPage } = await import("./webview.mjs");
    return openWebviewPage(url, {
      answer: (address) => answerRequest(address, pages),
      scripts: [`(${installIpc})(${JSON.stringify(ipc)})`, ...scripts],
    });
  }
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
  await context.route("**/*", (route) => route.abort());
  await context.route(/^https?:\/\//, async (route) => {
    const answer = answerRequest(route.request().url(), pages);
    return answer === null ? route.abort() : route.fulfill(answer);
  });
  await context.addInitScript(installIpc, ipc);
  for (const text of scripts) {
    await context.addInitScript({ content: text });
  }
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") {
      consoleErrors.push(message.text());
    }
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  if (clock) {
    // A paused clock: page timers fire only when the test runs the clock forward.
    const start = Date.parse("2026-12-14T12:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.goto(url);
  return { context, page, consoleErrors };
}

export const calls = (page, command) =>
  page.evaluate((name) => window.__mock.calls.filter((call) => !name || call.command === name), command);

export const settle = (page, command, how, value) =>
  page.evaluate(
    ([name, verb, result]) => window.__mock.pending[name].shift()[verb](result),
    [command, how, value],
  );

export const setAnswer = (page, command, answer) =>
  page.evaluate(([name, value]) => {
    window.__mock.answers[name] = value;
  }, [command, answer]);

export const waitForCalls = (page, command, count) =>
  page.waitForFunction(
    ([name, n]) => window.__mock.calls.filter((call) => call.command === name).length >= n,
    [command, count],
  );

export const titlebarState = (page) =>
  page.evaluate(() => {
    const bar = document.getElementById("kiluNativeTitlebar");
    const button = bar.querySelector(".kilu-native-update-button");
    return {
      phase: bar.getAttribute("data-update-phase"),
      status: button.querySelector(".kilu-native-update-status").textContent,
      hidden: button.hidden,
      disabled: button.disabled,
      title: button.title,
      busy: button.getAttribute("aria-busy"),
    };
  });

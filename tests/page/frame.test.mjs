// Where the page script runs: the frame's gate, the bridge's entry pattern and the global it defines.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  FIXTURE_PAGE,
  OFFLINE_URL,
  SERVICE_ORIGIN,
  VERSION,
  bundleFile,
  calls,
  formatPageScript,
  launchBrowser,
  openPage,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const service = new URL(SERVICE_ORIGIN);
const mounted = (page) =>
  page.evaluate(() => ({
    global: Object.prototype.hasOwnProperty.call(window, "kiluDesktop"),
    bars: document.querySelectorAll("#kiluNativeTitlebar").length,
    marked: document.documentElement.hasAttribute("data-kilu-desktop"),
    styles: document.querySelectorAll("#kilu-native-chrome-style").length,
  }));

describe("the frame's gate", () => {
  const cases = [
    { name: "a service page", url: SERVICE_ORIGIN + "/sala/KILU-ABC123", runs: true },
    { name: "the exact offline address", url: OFFLINE_URL, runs: true },
    { name: "the offline address with a query", url: OFFLINE_URL + "?x=1", runs: false },
    { name: "the placeholder page", url: new URL("/index.html", OFFLINE_URL).href, runs: false },
    { name: "another https site", url: "https://outro.example/", runs: false },
    { name: "a subdomain of the service", url: `https://www.${service.host}/`, runs: false },
    { name: "the service host over http", url: `http://${service.host}/`, runs: false },
  ];
  for (const { name, url, runs } of cases) {
    test(`${runs ? "runs" : "does not run"} on ${name}`, async () => {
      const pages = { [url]: FIXTURE_PAGE };
      const { context, page } = await openPage(browser, url, { pages });
      try {
        await page.waitForLoadState("load");
        if (runs) {
          await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
        }
        const state = await mounted(page);
        assert.deepEqual(state, runs
          ? { global: true, bars: 1, marked: true, styles: 1 }
          : { global: false, bars: 0, marked: false, styles: 0 });
        assert.equal((await calls(page)).length > 0, runs);
      } finally {
        await context.close();
      }
    });
  }

  test("does not run inside a frame of a service page", async () => {
    const top = SERVICE_ORIGIN + "/";
    const inner = SERVICE_ORIGIN + "/embutido";
    const pages = {
      [top]: `<!doctype html><html><head></head><body><iframe src="${inner}"></iframe></body></html>`,
      [inner]: FIXTURE_PAGE,
    };
    const { context, page } = await openPage(browser, top, { pages });
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      const frame = page.frames().find((f) => f.url() === inner);
      await frame.waitForLoadState("load");
      assert.deepEqual(await mounted(frame), { global: false, bars: 0, marked: false, styles: 0 });
      assert.equal((await calls(page, "desktop_state")).length, 1);
    } finally {
      await context.close();
    }
  });
});

describe("the bridge's entry", () => {
  test("the global is frozen, fixed and says which program it is", async () => {
    const { context, page } = await openPage(browser, SERVICE_ORIGIN + "/");
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      const global = await page.evaluate(() => {
        const descriptor = Object.getOwnPropertyDescriptor(window, "kiluDesktop");
        window.kiluDesktop = 1;
        window.kiluDesktop.version = "9";
        return {
          writable: descriptor.writable,
          configurable: descriptor.configurable,
          frozen: Object.isFrozen(kiluDesktop),
          version: kiluDesktop.version,
          platform: kiluDesktop.platform,
          members: Object.keys(kiluDesktop).sort(),
        };
      });
      assert.deepEqual(global, {
        writable: false,
        configurable: false,
        frozen: true,
        version: VERSION,
        platform: "linux",
        members: ["checkUpdates", "hardware", "openWeb", "platform", "startupReady", "version"],
      });
    } finally {
      await context.close();
    }
  });

  test("runs once when injected twice", async () => {
    const script = formatPageScript();
    const { context, page } = await openPage(browser, SERVICE_ORIGIN + "/", { scripts: [script, script] });
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      await page.waitForLoadState("load");
      assert.deepEqual(await mounted(page), { global: true, bars: 1, marked: true, styles: 1 });
      assert.equal((await calls(page, "desktop_state")).length, 1);
    } finally {
      await context.close();
    }
  });

  test("does nothing without the shell's IPC or with the global already taken", async () => {
    const taken = "window.kiluDesktop = { mine: true };";
    for (const options of [{ withIpc: false }, { scripts: [taken, formatPageScript()] }]) {
      const { context, page } = await openPage(browser, SERVICE_ORIGIN + "/", options);
      try {
        await page.waitForLoadState("load");
        const state = await page.evaluate(() => ({
          bars: document.querySelectorAll("#kiluNativeTitlebar").length,
          mine: window.kiluDesktop?.mine ?? null,
        }));
        assert.deepEqual(state, { bars: 0, mine: options.withIpc === false ? null : true });
      } finally {
        await context.close();
      }
    }
  });

  test("calls the shell's invoke function detached, without arguments where none are taken", async () => {
    const { context, page } = await openPage(browser, SERVICE_ORIGIN + "/");
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      await page.evaluate(() => kiluDesktop.hardware());
      const all = await calls(page);
      assert.ok(all.length >= 4);
      assert.ok(all.every((call) => call.detached), JSON.stringify(all));
      const byName = Object.fromEntries(all.map((call) => [call.command, call.args]));
      assert.equal(byName.desktop_state, undefined);
      assert.equal(byName.desktop_hardware, undefined);
      assert.equal(byName.desktop_update_check, undefined);
      assert.deepEqual(byName.desktop_material, { aero: false });
    } finally {
      await context.close();
    }
  });

  test("falls back to version 0.1.0 when the frame gives no version text", async () => {
    const bare = bundleFile("desktop.js").toString("utf8");
    const { context, page } = await openPage(browser, SERVICE_ORIGIN + "/", { scripts: [bare] });
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      assert.equal(await page.evaluate(() => kiluDesktop.version), "0.1.0");
    } finally {
      await context.close();
    }
  });
});

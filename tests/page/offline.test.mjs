// The local pages: the offline page with its retry and the injected title bar, the placeholder page,
// both under the local pages' content security policy.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  LOCAL_ORIGIN,
  OFFLINE_URL,
  SERVICE_ORIGIN,
  calls,
  launchBrowser,
  openPage,
  settle,
  waitForCalls,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const FAILED = "Não foi possível reconectar. Tente novamente.";
const IGNORED_IN_META = /'frame-ancestors' is ignored when delivered via a <meta> element/;

async function policyProblems(page, consoleErrors) {
  const violations = await page.evaluate(() => window.__mock.violations);
  const refused = consoleErrors.filter((text) => /Content Security Policy|Refused to/.test(text) && !IGNORED_IN_META.test(text));
  return [...violations, ...refused];
}

const feedback = (page) =>
  page.evaluate(() => ({
    text: document.getElementById("offline-feedback").textContent,
    disabled: document.getElementById("retry").disabled,
  }));

describe("offline page", () => {
  test("loads under its policy, shows its card under the title bar and makes no update check", async () => {
    const { context, page, consoleErrors } = await openPage(browser, OFFLINE_URL);
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      await page.waitForLoadState("load");
      assert.equal(await page.evaluate(() => kiluDesktop.startupReady.then(() => "resolved")), "resolved");
      const view = await page.evaluate(() => {
        const bar = document.getElementById("kiluNativeTitlebar").getBoundingClientRect();
        const card = document.querySelector("main.offline-card").getBoundingClientRect();
        const image = document.querySelector(".offline-card img");
        return {
          title: document.title,
          heading: document.querySelector("h1").textContent,
          bar: [bar.top, bar.height],
          cardBelowBar: card.top >= bar.bottom,
          image: [image.complete && image.naturalWidth, image.getBoundingClientRect().width],
          background: getComputedStyle(document.body).backgroundColor,
          updateHidden: document.querySelector(".kilu-native-update-button").hidden,
        };
      });
      assert.deepEqual(view, {
        title: "KILU Vazaz",
        heading: "Vamos reconectar?",
        bar: [0, 28],
        cardBelowBar: true,
        image: [256, 52],
        background: "rgb(9, 9, 12)",
        updateHidden: true,
      });
      // The desktop bridge's mount and the overlay bridge's first read; no update check.
      assert.deepEqual((await calls(page)).map((call) => call.command).sort(), [
        "desktop_material",
        "desktop_overlay",
        "desktop_state",
      ]);
      assert.deepEqual(await policyProblems(page, consoleErrors), []);
    } finally {
      await context.close();
    }
  });

  test("retry reloads through one call at a time and re-enables the button when it fails", async () => {
    const { context, page } = await openPage(browser, OFFLINE_URL, { answers: { desktop_window: { hold: true } } });
    try {
      await page.waitForLoadState("load");
      await page.click("#retry");
      assert.deepEqual(await feedback(page), { text: "", disabled: true });
      await page.click("#retry", { force: true });
      const reloads = await calls(page, "desktop_window");
      assert.deepEqual(reloads.map((call) => [call.args, call.detached]), [[{ action: "reload" }, true]]);

      await settle(page, "desktop_window", "reject", "Origem não autorizada");
      await page.waitForFunction(() => !document.getElementById("retry").disabled);
      assert.deepEqual(await feedback(page), { text: FAILED, disabled: false });
    } finally {
      await context.close();
    }
  });

  test("the help button opens the help page of the service's origin, not of the local one", async () => {
    const { context, page } = await openPage(browser, OFFLINE_URL);
    try {
      await page.waitForLoadState("load");
      await page.click("[data-native-action=help]");
      await waitForCalls(page, "desktop_open_web", 1);
      const opened = await calls(page, "desktop_open_web");
      assert.deepEqual(opened.map((call) => call.args), [{ url: SERVICE_ORIGIN + "/ajuda" }]);
      assert.deepEqual(await page.evaluate(() => window.__mock.messages), []);
    } finally {
      await context.close();
    }
  });

  test("retry without the shell's IPC reports the failure", async () => {
    const { context, page, consoleErrors } = await openPage(browser, OFFLINE_URL, { withIpc: false });
    try {
      await page.waitForLoadState("load");
      await page.click("#retry");
      await page.waitForFunction((text) => document.getElementById("offline-feedback").textContent === text, FAILED);
      assert.deepEqual(await feedback(page), { text: FAILED, disabled: false });
      assert.equal(await page.evaluate(() => "kiluDesktop" in window), false);
      assert.deepEqual(await policyProblems(page, consoleErrors), []);
    } finally {
      await context.close();
    }
  });
});

describe("placeholder page", () => {
  // The root and every local path that names no file.
  for (const pathname of ["/", "/sala/KILU-ABC123", "/offline.html/x", "/assets/", "/nada.css"]) {
    test(`shows its text under the policy at ${pathname}`, async () => {
      const { context, page, consoleErrors } = await openPage(browser, LOCAL_ORIGIN + pathname);
      try {
        await page.waitForLoadState("load");
        assert.equal(await page.evaluate(() => document.body.innerText.trim()), "Conectando ao KILU Vazaz…");
        assert.equal(await page.title(), "KILU Vazaz");
        assert.deepEqual(await policyProblems(page, consoleErrors), []);
      } finally {
        await context.close();
      }
    });
  }
});

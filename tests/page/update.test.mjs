// The update button: the start-up phase, manual and automatic checks, install with its progress,
// and the reminder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  IN_WEBVIEW,
  NO_UPDATE,
  OFFLINE_URL,
  SERVICE_ORIGIN,
  calls,
  launchBrowser,
  openPage,
  setAnswer,
  settle,
  titlebarState,
  update,
  waitForCalls,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const HOME = SERVICE_ORIGIN + "/";
const ERROR_TITLE = "Não foi possível concluir. Sua versão atual foi preservada. Clique para tentar novamente.";
const ROOM_PAGE = `<!doctype html><html><head></head><body><div id="app"><section id="room">Sala</section></div></body></html>`;

// Resolution is awaited (the test's time limit guards it); staying pending is sampled briefly.
const startupSettled = (page, { pending = false } = {}) =>
  page.evaluate((sample) => {
    const resolved = kiluDesktop.startupReady.then(() => "resolved");
    return sample ? Promise.race([resolved, new Promise((r) => setTimeout(r, 500, "pending"))]) : resolved;
  }, pending);

const startupAttribute = (page) =>
  page.evaluate(() => document.documentElement.hasAttribute("data-native-startup-update"));

async function mountedPage(url, options) {
  const opened = await openPage(browser, url, options);
  await opened.page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
  return opened;
}

const progress = (page, detail) =>
  page.evaluate((d) => window.dispatchEvent(new CustomEvent("kilu:desktop-update-progress", { detail: d })), detail);

// Timed checks need playwright's paused clock, which only the Chromium runs have.
const NO_CLOCK = IN_WEBVIEW && "needs a paused clock";

describe("start-up phase", () => {
  const cases = [
    {
      name: "no published manifest",
      answer: { result: { ...NO_UPDATE, published: false } },
      expect: { phase: "current", status: "Sem atualizações publicadas", hidden: true },
    },
    {
      name: "no newer version",
      answer: { result: NO_UPDATE },
      expect: { phase: "current", status: "Versão 0.2.12 atualizada", hidden: true },
    },
    {
      name: "a failed check",
      answer: { error: "Falha de rede" },
      expect: { phase: "error", status: "Falha ao conferir. Tentar de novo", hidden: true },
    },
    {
      name: "a newer version after a roll-back",
      answer: { result: update("0.3.0", { recovered: true }) },
      expect: { phase: "error", status: "Versão anterior restaurada. Tentar de novo", hidden: false, title: ERROR_TITLE },
    },
  ];
  for (const { name, answer, expect } of cases) {
    test(`ends with ${name} and resolves startupReady without installing`, async () => {
      const { context, page } = await mountedPage(HOME, { answers: { desktop_update_check: answer } });
      try {
        assert.equal(await startupSettled(page), "resolved");
        const state = await titlebarState(page);
        assert.deepEqual(
          { phase: state.phase, status: state.status, hidden: state.hidden, ...(expect.title ? { title: state.title } : {}) },
          expect,
        );
        assert.equal(await startupAttribute(page), false);
        assert.equal((await calls(page, "desktop_update_install")).length, 0);
      } finally {
        await context.close();
      }
    });
  }

  test("installs a found update at once and follows its progress", async () => {
    const { context, page } = await mountedPage(HOME, {
      answers: { desktop_update_check: { result: update("0.3.0", { version: "0.3.0<b>x</b>" }) } },
    });
    try {
      await waitForCalls(page, "desktop_update_install", 1);
      assert.deepEqual(await titlebarState(page), {
        phase: "downloading",
        status: "Iniciando download…",
        hidden: false,
        disabled: true,
        title: "Atualizar para 0.3.0<b>x</b>",
        busy: "true",
      });
      assert.equal(await page.evaluate(() => document.querySelector("#kiluNativeTitlebar b")), null);
      assert.equal(await startupAttribute(page), true);

      const steps = [
        [{ stage: "downloading", received: 50, total: 200 }, "downloading", "Baixando… 25%"],
        [{ stage: "downloading", received: 300, total: 200 }, "downloading", "Baixando… 25%"],
        [{ stage: "downloading", received: 0, total: 0 }, "downloading", "Baixando… 25%"],
        [{ stage: "downloading", received: "100", total: 200 }, "downloading", "Baixando… 25%"],
        [{ stage: "downloading", received: -1, total: 200 }, "downloading", "Baixando… 25%"],
        [{ stage: "downloading", received: 199, total: 200 }, "downloading", "Baixando… 99%"],
        [{ stage: "unpacking", received: 0, total: 0 }, "downloading", "Baixando… 99%"],
        [{ stage: "verifying", received: 0, total: 0 }, "verifying", "Verificando o arquivo…"],
        [{ stage: "preparing", received: 0, total: 0 }, "preparing", "Preparando a atualização…"],
        [{ stage: "restarting", received: 0, total: 0 }, "restarting", "Reiniciando o KILU…"],
      ];
      for (const [detail, phase, status] of steps) {
        await progress(page, detail);
        const state = await titlebarState(page);
        assert.deepEqual([state.phase, state.status], [phase, status], JSON.stringify(detail));
      }

      await settle(page, "desktop_update_install", "resolve", null);
      await page.waitForFunction(() => document.querySelector(".kilu-native-update-status").textContent === "Reiniciando o KILU…");
      assert.equal((await titlebarState(page)).phase, "restarting");
      assert.equal(await startupSettled(page, { pending: true }), "pending");
      assert.equal(await startupAttribute(page), true);
    } finally {
      await context.close();
    }
  });

  test("stops at blocked inside a room; a click outside the room installs, a failure can be retried", async () => {
    const { context, page } = await mountedPage(HOME, {
      pages: { [HOME]: ROOM_PAGE },
      answers: { desktop_update_check: { result: update("0.3.0") } },
    });
    try {
      assert.equal(await startupSettled(page), "resolved");
      const blocked = await titlebarState(page);
      assert.deepEqual([blocked.phase, blocked.status, blocked.hidden], ["blocked", "Saia da sala para atualizar", false]);
      assert.equal((await calls(page, "desktop_update_install")).length, 0);

      await progress(page, { stage: "verifying", received: 0, total: 0 });
      assert.equal((await titlebarState(page)).phase, "blocked", "progress outside an install is ignored");

      await page.evaluate(() => document.getElementById("room").remove());
      await page.click(".kilu-native-update-button");
      await waitForCalls(page, "desktop_update_install", 1);
      assert.equal((await titlebarState(page)).status, "Iniciando download…");

      await settle(page, "desktop_update_install", "reject", "Download interrompido");
      await page.waitForFunction(() => document.querySelector("#kiluNativeTitlebar").dataset.updatePhase === "error");
      assert.deepEqual(await titlebarState(page), {
        phase: "error",
        status: "Falha ao atualizar. Tentar de novo",
        hidden: false,
        disabled: false,
        title: ERROR_TITLE,
        busy: "false",
      });
      await page.click(".kilu-native-update-button");
      await waitForCalls(page, "desktop_update_install", 2);
    } finally {
      await context.close();
    }
  });
});

describe("checks after start-up", () => {
  test("a manual check shares one call, shows its progress and remembers the update it found", async () => {
    const { context, page } = await mountedPage(HOME);
    try {
      assert.equal(await startupSettled(page), "resolved");
      await setAnswer(page, "desktop_update_check", { hold: true });
      assert.equal(await page.evaluate(() => kiluDesktop.checkUpdates() === kiluDesktop.checkUpdates()), true);
      assert.equal((await calls(page, "desktop_update_check")).length, 2);
      const checking = await titlebarState(page);
      assert.deepEqual(
        [checking.phase, checking.status, checking.hidden, checking.disabled, checking.busy],
        ["checking", "Conferindo atualizações…", false, true, "true"],
      );

      await settle(page, "desktop_update_check", "resolve", update("0.4.0"));
      await page.waitForFunction(() => !document.querySelector(".kilu-native-update-button").disabled);
      const found = await titlebarState(page);
      assert.deepEqual([found.phase, found.status, found.title], ["available", "Atualizar", "Atualizar para 0.4.0"]);
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("kilu_desktop_update_reminder")));
      assert.equal(stored.version, "0.4.0");

      await page.click(".kilu-native-update-button");
      await waitForCalls(page, "desktop_update_install", 1);
      assert.equal(await page.evaluate(() => kiluDesktop.checkUpdates()), undefined, "no check while installing");
      assert.equal((await calls(page, "desktop_update_check")).length, 2);
    } finally {
      await context.close();
    }
  });

  test("a failed manual check offers a retry; a failed automatic one keeps a known update", { skip: NO_CLOCK }, async () => {
    const { context, page } = await mountedPage(HOME, { clock: true });
    try {
      assert.equal(await startupSettled(page), "resolved");
      await setAnswer(page, "desktop_update_check", { error: "Falha de rede" });
      await page.evaluate(() => kiluDesktop.checkUpdates());
      assert.deepEqual((await titlebarState(page)).status, "Falha ao conferir. Tentar de novo");

      await setAnswer(page, "desktop_update_check", { result: update("0.3.0") });
      await page.click(".kilu-native-update-button");
      await page.waitForFunction(() => document.querySelector("#kiluNativeTitlebar").dataset.updatePhase === "available");

      await setAnswer(page, "desktop_update_check", { error: "Falha de rede" });
      await page.clock.runFor(300000);
      await waitForCalls(page, "desktop_update_check", 4);
      const kept = await titlebarState(page);
      assert.deepEqual([kept.phase, kept.title], ["available", "Atualizar para 0.3.0"]);
    } finally {
      await context.close();
    }
  });

  test("an automatic check reminds once per half hour, not while busy, and the reminder folds back", { skip: NO_CLOCK }, async () => {
    const { context, page } = await mountedPage(HOME, { clock: true });
    const status = async () => (await titlebarState(page)).status;
    let checks = 1;
    // Jumps one check interval ahead: the check runs, timers it starts are not yet due.
    const automaticCheck = async () => {
      await page.clock.fastForward(300000);
      checks += 1;
      await waitForCalls(page, "desktop_update_check", checks);
      await page.waitForFunction(() => !document.querySelector(".kilu-native-update-button").disabled);
    };
    try {
      assert.equal(await startupSettled(page), "resolved");
      await setAnswer(page, "desktop_update_check", { result: update("0.3.0") });

      const blockers = [
        ["an open dialog", "document.body.append(Object.assign(document.createElement('dialog'), {open: true, id: 'b'}))"],
        ["open preferences", "document.body.append(Object.assign(document.createElement('div'), {id: 'preferencesModal'}))"],
        ["a room", "document.body.append(Object.assign(document.createElement('div'), {id: 'room', textContent: 'sala'}))"],
      ];
      for (const [name, add] of blockers) {
        await page.evaluate(`(${add}), document.body.lastElementChild.dataset.blocker = 1`);
        await automaticCheck();
        assert.equal(await status(), "Atualizar", name);
        await page.evaluate(() => document.querySelector("[data-blocker]").remove());
      }
      assert.equal(await page.evaluate(() => localStorage.getItem("kilu_desktop_update_reminder")), null);

      await automaticCheck();
      assert.equal(await status(), "Versão 0.3.0 disponível");
      await page.clock.runFor(8000);
      assert.equal(await status(), "Atualizar");

      await automaticCheck();
      assert.equal(await status(), "Atualizar", "reminded less than half an hour ago");

      // The record survives a reload: the new page does not remind again before the half hour.
      await page.reload();
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      await startupSettled(page);
      checks = (await calls(page, "desktop_update_check")).length;
      await setAnswer(page, "desktop_update_check", { result: update("0.3.0") });
      await automaticCheck();
      assert.equal(await status(), "Atualizar");

      const { at } = JSON.parse(await page.evaluate(() => localStorage.getItem("kilu_desktop_update_reminder")));
      await page.clock.fastForward(at + 1800000 - (await page.evaluate(() => Date.now())) - 1);
      checks += 1;
      await waitForCalls(page, "desktop_update_check", checks);
      assert.equal(await status(), "Atualizar", "still inside the half hour");
      await automaticCheck();
      assert.equal(await status(), "Versão 0.3.0 disponível");
      await page.keyboard.press("Escape");
      assert.equal(await status(), "Atualizar");
    } finally {
      await context.close();
    }
  });

  test("focus and coming online check again only after their pauses; the offline page never checks", { skip: NO_CLOCK }, async () => {
    const checkCount = async (page) => (await calls(page, "desktop_update_check")).length;
    const service = await mountedPage(HOME, { clock: true });
    const offline = await mountedPage(OFFLINE_URL, { clock: true });
    try {
      const { page } = service;
      assert.equal(await startupSettled(page), "resolved");
      const steps = [
        [5000, "online", 1],
        [6000, "online", 2],
        [30000, "focus", 2],
        [31000, "focus", 3],
        [59000, "visibilitychange", 3],
        [2000, "visibilitychange", 4],
      ];
      for (const [wait, event, expected] of steps) {
        await page.clock.fastForward(wait);
        await page.evaluate((name) => (name === "visibilitychange" ? document : window).dispatchEvent(new Event(name)), event);
        assert.equal(await checkCount(page), expected, `${event} after ${wait} ms`);
        await page.waitForFunction(() => !document.querySelector(".kilu-native-update-button").disabled);
      }

      await offline.page.clock.fastForward(600000);
      await offline.page.evaluate(() => ["online", "focus"].forEach((name) => window.dispatchEvent(new Event(name))));
      assert.equal(await checkCount(offline.page), 0);
    } finally {
      await service.context.close();
      await offline.context.close();
    }
  });
});

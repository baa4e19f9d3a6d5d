// The picker page under the local pages' policy, against the stand-in IPC: its start from the
// options global, the listing and its thumbnails, the sound exclusions, share and cancel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { LOCAL_ORIGIN, calls, launchBrowser, openPage, setAnswer, settle, waitForCalls } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const PICKER_URL = LOCAL_ORIGIN + "/capture.html";
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const monitor = (n) => ({ id: "native-" + n, name: "Tela " + n, kind: "monitor", application: "1920 × 1080", icon: null });
const window_ = (n, more = {}) => ({ id: "native-" + (100 + n), name: "Janela " + n, kind: "window", application: "app" + n, icon: null, ...more });

const APPS = [
  { id: "discord.exe", name: "Discord", excluded: true, automatic: true },
  { id: "spotify.exe", name: "Spotify", excluded: false, automatic: false },
  { id: "chrome.exe", name: "Chrome", excluded: true, automatic: false },
];

const open = ({ options, answers = {}, withIpc = true } = {}) =>
  openPage(browser, PICKER_URL, {
    withIpc,
    scripts: options === undefined ? [] : [`window.KILU_CAPTURE_OPTIONS=${JSON.stringify(options)};`],
    answers: {
      desktop_media_sources: { result: [monitor(1), monitor(2)] },
      desktop_media_thumbnail: { result: PNG },
      desktop_media_audio_apps: { result: APPS },
      desktop_media_audio_exclude: { result: null },
      desktop_media_select: { hold: true },
      desktop_media_picker_window: { result: null },
      ...answers,
    },
  });

const view = (page) =>
  page.evaluate(() => ({
    cards: [...document.querySelectorAll("#sources .source")].map((card) => ({
      id: card.dataset.id,
      name: card.querySelector(".source-name").textContent,
      app: card.querySelector(".source-app").textContent,
      title: card.title,
      pressed: card.getAttribute("aria-pressed"),
      icon: !!card.querySelector(".source-app-icon"),
      preview: card.querySelector(".source-preview")?.getAttribute("src") ?? null,
    })),
    hint: document.querySelector("#sources .hint")?.textContent ?? null,
    selection: document.getElementById("selection").textContent,
    share: [document.getElementById("share").disabled, document.getElementById("share").textContent],
    status: document.getElementById("status").textContent,
    audio: document.getElementById("audio").checked,
    soundHidden: document.getElementById("soundOptions").hidden,
    audioHint: document.getElementById("audioHint").textContent,
    count: document.getElementById("excludedCount").textContent,
  }));

describe("picker page", () => {
  test("starts from the options, lists the monitors and windows as text, and switches kinds", async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const { context, page, consoleErrors } = await open({
      options: {
        audio: false,
        theme: { background: "#123456", surface: "x".repeat(120), text: "not-a-colour", accent: "rgb(1, 2, 3)", id: "frutiger-aero", tone: "light" },
      },
      answers: {
        desktop_media_sources: {
          result: [monitor(1), window_(1, { name: hostile, icon: PNG }), window_(2, { icon: "data:image/png;base64,<b>", application: "" })],
        },
      },
    });
    try {
      await page.waitForSelector(".source");
      const root = await page.evaluate(() => {
        const style = document.documentElement.style;
        return {
          vars: ["--background", "--surface", "--text", "--accent"].map((name) => style.getPropertyValue(name)),
          theme: document.documentElement.getAttribute("data-theme"),
          scheme: style.colorScheme,
          title: document.title,
        };
      });
      assert.deepEqual(root, {
        vars: ["#123456", "", "", "rgb(1, 2, 3)"],
        theme: "frutiger-aero",
        scheme: "light",
        title: "Compartilhar — KILU Vazaz",
      });
      let seen = await view(page);
      assert.deepEqual(seen.cards.map((card) => card.name), ["Tela 1"]);
      assert.equal(seen.audio, false);
      assert.equal(seen.selection, "Escolha uma tela");
      assert.deepEqual(seen.share, [true, "Compartilhar"]);
      assert.equal(seen.soundHidden, false);

      await page.click('.kind[data-kind="window"]');
      seen = await view(page);
      assert.deepEqual(
        seen.cards.map(({ name, app, title, icon }) => ({ name, app, title, icon })),
        [
          { name: hostile, app: "app1", title: hostile + "\napp1", icon: true },
          { name: "Janela 2", app: "", title: "Janela 2", icon: false },
        ],
      );
      assert.equal(seen.soundHidden, true);
      assert.equal(seen.audioHint, "Somente o áudio do aplicativo desta janela será transmitido.");
      assert.equal(seen.selection, "Escolha uma janela");
      assert.equal(await page.evaluate(() => window.__owned ?? 0), 0);

      await page.click('.source[data-id="native-101"]');
      seen = await view(page);
      assert.deepEqual(seen.cards.map((card) => card.pressed), ["true", "false"]);
      assert.equal(seen.selection, hostile);
      assert.equal(seen.share[0], false);

      await setAnswer(page, "desktop_media_sources", { result: [monitor(3)] });
      await page.click("#refresh");
      await page.waitForFunction(() => document.querySelector("#sources .hint")?.textContent === "Nenhuma janela disponível.");
      assert.equal((await view(page)).share[0], true);
      await setAnswer(page, "desktop_media_sources", { error: "Seletor encerrado" });
      await page.click("#refresh");
      await page.waitForFunction(() => document.getElementById("status").textContent !== "");
      assert.equal((await view(page)).status, "Não foi possível buscar as janelas. Tente atualizar.");
      assert.deepEqual(consoleErrors.filter((text) => /Content Security Policy|Refused to/.test(text) && !/'frame-ancestors' is ignored/.test(text)), []);
    } finally {
      await context.close();
    }
  });

  test("asks thumbnails two at a time for cards near view, once each, and keeps only PNG data", async () => {
    const windows = Array.from({ length: 30 }, (_, i) => window_(i + 1));
    const { context, page } = await open({
      answers: { desktop_media_sources: { result: windows }, desktop_media_thumbnail: { hold: true } },
    });
    try {
      await page.waitForFunction(() => document.querySelector("#sources .hint")?.textContent === "Nenhuma janela disponível.");
      await page.click('.kind[data-kind="window"]');
      await waitForCalls(page, "desktop_media_thumbnail", 2);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal((await calls(page, "desktop_media_thumbnail")).length, 2);
      await settle(page, "desktop_media_thumbnail", "resolve", PNG);
      await settle(page, "desktop_media_thumbnail", "resolve", "data:image/png;base64," + "A".repeat(250000));
      await waitForCalls(page, "desktop_media_thumbnail", 4);
      await settle(page, "desktop_media_thumbnail", "resolve", "javascript:alert(1)");
      await settle(page, "desktop_media_thumbnail", "reject", "Prévia indisponível");
      const visible = await page.evaluate(() => {
        const list = document.getElementById("sources").getBoundingClientRect();
        return [...document.querySelectorAll(".source")].filter((card) => card.getBoundingClientRect().top < list.bottom + 40).length;
      });
      await page.waitForFunction((n) => window.__mock.calls.filter((c) => c.command === "desktop_media_thumbnail").length >= n, Math.min(visible, 6));
      let asked = (await calls(page, "desktop_media_thumbnail")).map((call) => call.args.source);
      assert.ok(asked.length <= visible, `${asked.length} asked, ${visible} near view`);
      assert.deepEqual(asked.slice(0, 2), ["native-101", "native-102"]);
      let seen = await view(page);
      assert.equal(seen.cards[0].preview, PNG);
      assert.deepEqual(seen.cards.slice(1, 4).map((card) => card.preview), [null, null, null]);

      // Further cards are asked for as they scroll near view; the answered ones are not asked again.
      await setAnswer(page, "desktop_media_thumbnail", { result: null });
      while ((await page.evaluate(() => window.__mock.pending.desktop_media_thumbnail.length)) > 0) {
        await settle(page, "desktop_media_thumbnail", "resolve", null);
      }
      await page.evaluate(() => {
        document.getElementById("sources").scrollTop = 1e6;
      });
      await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "desktop_media_thumbnail" && c.args.source === "native-130"));
      asked = (await calls(page, "desktop_media_thumbnail")).map((call) => call.args.source);
      assert.equal(new Set(asked).size, asked.length);
      assert.ok(asked.length < 30);

      // Switching kinds keeps the cache: the first card's preview comes back without a call.
      const before = asked.length;
      await page.click('.kind[data-kind="monitor"]');
      await page.click('.kind[data-kind="window"]');
      seen = await view(page);
      assert.equal(seen.cards[0].preview, PNG);
      assert.ok(!(await calls(page, "desktop_media_thumbnail")).slice(before).some((call) => call.args.source === "native-101"));
    } finally {
      await context.close();
    }
  });

  test("edits the exclusions and puts a box back when saving fails", async () => {
    const { context, page } = await open({ answers: { desktop_media_audio_exclude: { hold: true } } });
    try {
      await page.waitForSelector(".source");
      await page.waitForFunction(() => document.querySelectorAll("#apps .app").length === 3);
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll("#apps .app")].map((row) => [
          row.title,
          row.querySelector("input").checked,
          row.querySelector("input").disabled,
          row.querySelector(".app-note")?.textContent ?? "",
        ]),
      );
      assert.deepEqual(rows, [
        ["Discord", true, true, "Automático"],
        ["Spotify", false, false, ""],
        ["Chrome", true, false, ""],
      ]);
      assert.equal((await view(page)).count, "+1");
      await page.click("#soundOptions summary");
      await waitForCalls(page, "desktop_media_audio_apps", 2);
      await page.waitForSelector("#apps .app");
      await page.click("#apps .app:nth-child(2) input");
      await waitForCalls(page, "desktop_media_audio_exclude", 1);
      assert.deepEqual((await calls(page, "desktop_media_audio_exclude"))[0].args, { applications: ["spotify.exe", "chrome.exe"] });
      await settle(page, "desktop_media_audio_exclude", "resolve", null);
      await page.waitForFunction(() => document.getElementById("excludedCount").textContent === "+2");
      await page.click("#apps .app:nth-child(3) input");
      await waitForCalls(page, "desktop_media_audio_exclude", 2);
      assert.deepEqual((await calls(page, "desktop_media_audio_exclude"))[1].args, { applications: ["spotify.exe"] });
      await settle(page, "desktop_media_audio_exclude", "reject", "Lista inválida");
      await page.waitForFunction(() => document.getElementById("status").textContent !== "");
      const after = await page.evaluate(() => document.querySelector("#apps .app:nth-child(3) input").checked);
      assert.equal(after, true);
      assert.equal((await view(page)).status, "Não foi possível salvar esta preferência.");
      assert.equal((await view(page)).count, "+2");
    } finally {
      await context.close();
    }
  });

  test("shares the chosen source, ignores cancel while starting, and returns to choosing on failure", async () => {
    const { context, page } = await open({ options: { audio: true } });
    try {
      await page.waitForSelector(".source");
      await page.click("#cancel");
      await waitForCalls(page, "desktop_media_select", 1);
      await settle(page, "desktop_media_select", "resolve", null);
      await page.click('.source[data-id="native-2"]');
      await page.click("#share");
      await waitForCalls(page, "desktop_media_select", 2);
      assert.deepEqual((await view(page)).share, [true, "Iniciando…"]);
      await page.keyboard.press("Escape");
      await page.click("#close");
      assert.equal((await calls(page, "desktop_media_select")).length, 2);
      await settle(page, "desktop_media_select", "reject", "Seletor encerrado");
      await page.waitForFunction(() => document.getElementById("share").textContent === "Compartilhar");
      const seen = await view(page);
      assert.equal(seen.status, "Não foi possível iniciar. Escolha a janela novamente.");
      assert.equal(seen.share[0], false);
      await page.keyboard.press("Escape");
      await waitForCalls(page, "desktop_media_select", 3);
      assert.deepEqual((await calls(page, "desktop_media_select")).map((call) => call.args), [
        { source: "cancel", audio: false },
        { source: "native-2", audio: true },
        { source: "cancel", audio: false },
      ]);
    } finally {
      await context.close();
    }
  });

  test("without the shell it says so, with the sound box checked", async () => {
    const { context, page } = await open({ withIpc: false });
    try {
      await page.waitForFunction(() => document.getElementById("status").textContent !== "");
      const seen = await view(page);
      assert.equal(seen.status, "Abra este seletor pelo aplicativo KILU Vazaz.");
      assert.equal(seen.audio, true);
      assert.equal(seen.hint, "Buscando suas telas e janelas…");
    } finally {
      await context.close();
    }
  });
});

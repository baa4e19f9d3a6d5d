// The title bar and the page-wide behaviour of the desktop bridge: window buttons and drag area,
// window state, link hand-off, backdrop switch, modal dialogs and error reports.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULT_STATE,
  SERVICE_ORIGIN,
  calls,
  formatPageScript,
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

const HOME = SERVICE_ORIGIN + "/";

async function mountedPage(options) {
  const opened = await openPage(browser, HOME, options);
  await opened.page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
  await opened.page.waitForLoadState("load");
  await opened.page.evaluate(() => kiluDesktop.startupReady);
  return opened;
}

const messages = (page) => page.evaluate(() => window.__mock.messages);
const windowActions = async (page) => (await calls(page, "desktop_window")).map((call) => call.args.action);
const opened = async (page) => (await calls(page, "desktop_open_web")).map((call) => call.args.url);

describe("title bar", () => {
  test("is built as the program's caption above the page", async () => {
    const { context, page } = await mountedPage();
    try {
      const bar = await page.evaluate(() => {
        const header = document.getElementById("kiluNativeTitlebar");
        const box = header.getBoundingClientRect();
        return {
          label: header.getAttribute("aria-label"),
          popover: header.getAttribute("popover"),
          onTop: document.elementFromPoint(box.right - 20, box.top + 14)?.closest("header") === header,
          firstInBody: document.body.firstElementChild === header,
          box: [box.top, box.left, box.width, box.height],
          bodyPadding: getComputedStyle(document.body).paddingTop,
          parts: [...header.children].map((child) => child.className),
          buttons: [...header.querySelectorAll("button")].map((button) => [
            button.getAttribute("data-native-action"),
            button.title,
            button.getAttribute("aria-label"),
            button.type,
            button.hidden,
          ]),
        };
      });
      assert.deepEqual(bar, {
        label: "Janela do KILU Vazaz",
        popover: "manual",
        onTop: true,
        firstInBody: true,
        box: [0, 0, 1240, 28],
        bodyPadding: "28px",
        parts: ["kilu-native-drag", "kilu-native-controls"],
        buttons: [
          ["update", "Versão 0.2.12 atualizada", "Versão 0.2.12 atualizada", "button", true],
          ["help", "Ajuda", "Ajuda", "button", false],
          ["minimize", "Minimizar", "Minimizar", "button", false],
          ["maximize", "Maximizar", "Maximizar", "button", false],
          ["close", "Fechar", "Fechar", "button", false],
        ],
      });
    } finally {
      await context.close();
    }
  });

  test("buttons and drag area ask for window actions; help opens the service's help page", async () => {
    const { context, page } = await mountedPage();
    try {
      for (const action of ["minimize", "maximize", "close"]) {
        await page.click(`[data-native-action=${action}] svg`, { force: true });
      }
      await page.click("[data-native-action=help]");
      const drag = page.locator(".kilu-native-drag");
      await drag.click();
      await drag.click({ button: "right" });
      await drag.dblclick();
      await waitForCalls(page, "desktop_window", 6);
      assert.deepEqual(await windowActions(page), ["minimize", "maximize", "close", "drag", "drag", "maximize"]);
      assert.deepEqual(await opened(page), [SERVICE_ORIGIN + "/ajuda"]);
      assert.deepEqual(await messages(page), []);
    } finally {
      await context.close();
    }
  });

  test("reports rejected window actions, hand-offs and the first window state as page messages", async () => {
    const { context, page } = await mountedPage({
      answers: {
        desktop_state: { error: "Origem não autorizada" },
        desktop_window: { error: "Ação de janela inválida" },
        desktop_open_web: { error: "Abra apenas páginas do KILU Vazaz" },
      },
    });
    try {
      await page.click("[data-native-action=minimize]");
      await page.click("[data-native-action=help]");
      await page.evaluate(() => kiluDesktop.openWeb("https://outro.example/").catch(() => {}));
      await page.waitForFunction(() => window.__mock.messages.length >= 3);
      assert.deepEqual(await messages(page), [
        { text: "Origem não autorizada", kind: "error" },
        { text: "Ação de janela inválida", kind: "error" },
        { text: "Abra apenas páginas do KILU Vazaz", kind: "error" },
      ]);
    } finally {
      await context.close();
    }
  });

  test("follows the window state from the first answer and from later events", async () => {
    const { context, page } = await mountedPage({
      answers: { desktop_state: { result: { ...DEFAULT_STATE, maximized: true, focused: false } } },
    });
    const state = () =>
      page.evaluate(() => {
        const root = document.documentElement;
        const button = document.querySelector("[data-native-action=maximize]");
        const shown = (selector) => getComputedStyle(button.querySelector(selector)).display !== "none";
        return {
          maximized: root.hasAttribute("data-native-maximized"),
          inactive: root.hasAttribute("data-native-inactive"),
          title: button.title,
          label: button.getAttribute("aria-label"),
          icons: [shown("[data-maximize]"), shown("[data-restore]")],
        };
      });
    try {
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-native-maximized"));
      assert.deepEqual(await state(), {
        maximized: true,
        inactive: true,
        title: "Restaurar",
        label: "Restaurar",
        icons: [false, true],
      });
      await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("kilu:desktop-state", { detail })), DEFAULT_STATE);
      assert.deepEqual(await state(), {
        maximized: false,
        inactive: false,
        title: "Maximizar",
        label: "Maximizar",
        icons: [true, false],
      });
    } finally {
      await context.close();
    }
  });

  test("marks document fullscreen and gives the caption no height there", async () => {
    const { context, page } = await mountedPage();
    const state = () =>
      page.evaluate(() => [
        document.documentElement.hasAttribute("data-native-document-fullscreen"),
        getComputedStyle(document.documentElement).getPropertyValue("--kilu-caption-height").trim(),
      ]);
    try {
      await page.evaluate(() => {
        const button = document.createElement("button");
        button.id = "full";
        button.textContent = "Tela cheia";
        button.onclick = () => document.documentElement.requestFullscreen();
        document.getElementById("app").append(button);
      });
      await page.click("#full");
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-native-document-fullscreen"));
      assert.deepEqual(await state(), [true, "0px"]);
      await page.evaluate(() => document.exitFullscreen());
      await page.waitForFunction(() => !document.documentElement.hasAttribute("data-native-document-fullscreen"));
      assert.deepEqual(await state(), [false, "28px"]);
    } finally {
      await context.close();
    }
  });

  test("moves into an open modal dialog, stays clickable there and returns after it closes", async () => {
    const { context, page } = await mountedPage();
    try {
      await page.evaluate(() => {
        const dialog = document.createElement("dialog");
        dialog.id = "prefs";
        dialog.innerHTML = "<h2>Preferências</h2>" + "<p>Ajuste</p>".repeat(60);
        document.body.append(dialog);
        dialog.showModal();
      });
      await page.waitForFunction(() => document.getElementById("kiluNativeTitlebar").parentElement.id === "prefs");
      // A dialog taller than the window opens between the title bar and the window's bottom.
      const box = await page.evaluate(() => {
        const rect = document.getElementById("prefs").getBoundingClientRect();
        return { top: rect.top, bottom: rect.bottom, height: innerHeight };
      });
      assert.ok(box.top >= 28 && box.bottom <= box.height, JSON.stringify(box));
      await page.click("[data-native-action=minimize]");
      await waitForCalls(page, "desktop_window", 1);
      await page.evaluate(() => document.getElementById("prefs").close());
      await page.waitForFunction(() => document.getElementById("kiluNativeTitlebar").parentElement === document.body);
      assert.equal(await page.evaluate(() => {
        const header = document.getElementById("kiluNativeTitlebar");
        const box = header.getBoundingClientRect();
        return document.elementFromPoint(box.right - 20, box.top + 14)?.closest("header") === header;
      }), true);
      await page.click("[data-native-action=maximize]");
      assert.deepEqual(await windowActions(page), ["minimize", "maximize"]);
    } finally {
      await context.close();
    }
  });
});

describe("older engines", () => {
  // The program's own webview may predate the popover API and the :modal selector.
  const OLD_ENGINE = `(() => {
    delete HTMLElement.prototype.showPopover;
    delete HTMLElement.prototype.hidePopover;
    const unknown = (selector) => /:popover-open|:modal/.test(selector);
    const matches = Element.prototype.matches;
    Element.prototype.matches = function (selector) {
      if (unknown(selector)) throw new DOMException("unknown selector", "SyntaxError");
      return matches.call(this, selector);
    };
    const all = Document.prototype.querySelectorAll;
    Document.prototype.querySelectorAll = function (selector) {
      if (unknown(selector)) throw new DOMException("unknown selector", "SyntaxError");
      return all.call(this, selector);
    };
  })();`;

  test("mount the title bar and move it into an open dialog without popovers", async () => {
    const { context, page, consoleErrors } = await openPage(browser, HOME, {
      scripts: [OLD_ENGINE, formatPageScript()],
    });
    try {
      await page.waitForSelector("#kiluNativeTitlebar", { state: "attached" });
      await page.evaluate(() => kiluDesktop.startupReady);
      await page.click("[data-native-action=minimize]");
      await page.evaluate(() => {
        const dialog = document.createElement("dialog");
        dialog.id = "prefs";
        document.body.append(dialog);
        dialog.showModal();
      });
      await page.waitForFunction(() => document.getElementById("kiluNativeTitlebar").parentElement.id === "prefs");
      await page.click("[data-native-action=maximize]");
      await page.evaluate(() => document.getElementById("prefs").close());
      await page.waitForFunction(() => document.getElementById("kiluNativeTitlebar").parentElement === document.body);
      assert.deepEqual(await windowActions(page), ["minimize", "maximize"]);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("link hand-off", () => {
  // Handed-off clicks never reach the page's own handlers; the others do, with the default intact.
  const cases = [
    { id: "terms", opens: SERVICE_ORIGIN + "/termos/" },
    { id: "guide", opens: SERVICE_ORIGIN + "/documentos/guia" },
    { id: "support", inner: "b", opens: SERVICE_ORIGIN + "/ajuda" },
    { id: "termsx", opens: null },
    { id: "outside", opens: null },
    { id: "support-off", opens: null },
  ];
  test("sends the service's help, legal and document pages to the browser and leaves other clicks alone", async () => {
    const { context, page } = await mountedPage();
    try {
      await page.evaluate(() => {
        const off = document.createElement("span");
        off.id = "support-off";
        off.setAttribute("data-support-purchase", "");
        off.setAttribute("disabled", "");
        off.textContent = "Suporte indisponível";
        document.getElementById("app").append(off);
        window.__reached = [];
        window.addEventListener("click", (event) => {
          window.__reached.push([event.target.closest("[id]").id, event.defaultPrevented]);
          event.preventDefault();
        });
      });
      for (const { id, inner, opens } of cases) {
        const before = (await opened(page)).length;
        await page.click(inner ? `#${id} ${inner}` : `#${id}`);
        const after = await opened(page);
        assert.deepEqual(after.slice(before), opens ? [opens] : [], id);
      }
      assert.deepEqual(await page.evaluate(() => window.__reached), [
        ["termsx", false],
        ["outside", false],
        ["support-off", false],
      ]);
    } finally {
      await context.close();
    }
  });
});

describe("backdrop", () => {
  const themeTo = (page, theme) => page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
  const glass = (page) => page.evaluate(() => document.documentElement.hasAttribute("data-native-glass"));
  const flush = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

  test("only the answer to the newest request sets the glass, and only for the aero theme", async () => {
    const { context, page } = await mountedPage({ answers: { desktop_material: { hold: true } } });
    try {
      await themeTo(page, "frutiger-aero");
      await waitForCalls(page, "desktop_material", 2);
      await themeTo(page, "dark");
      await waitForCalls(page, "desktop_material", 3);
      await themeTo(page, "frutiger-aero");
      await waitForCalls(page, "desktop_material", 4);
      assert.deepEqual((await calls(page, "desktop_material")).map((call) => call.args.aero), [false, true, false, true]);

      await settle(page, "desktop_material", "resolve", true); // mount's call, stale
      await settle(page, "desktop_material", "resolve", true); // first aero call, stale
      await flush(page);
      assert.equal(await glass(page), false);
      await settle(page, "desktop_material", "resolve", false); // dark, stale
      await settle(page, "desktop_material", "resolve", true); // newest
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-native-glass"));

      await themeTo(page, "dark");
      await waitForCalls(page, "desktop_material", 5);
      assert.equal(await glass(page), false, "removed while the new answer is pending");
      await settle(page, "desktop_material", "resolve", true); // true for a non-aero theme
      await flush(page);
      assert.equal(await glass(page), false);

      await themeTo(page, "frutiger-aero");
      await waitForCalls(page, "desktop_material", 6);
      await settle(page, "desktop_material", "reject", "Falha");
      await flush(page);
      assert.equal(await glass(page), false);
      assert.deepEqual(await messages(page), [], "backdrop failures are not reported");
    } finally {
      await context.close();
    }
  });
});

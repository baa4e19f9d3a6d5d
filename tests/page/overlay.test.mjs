// The overlay bridge against a stand-in overlay: a small state machine in the page answers
// desktop_overlay and desktop_overlay_frame as the overlay thread does, can be told to fail or
// hold an action, and pushes kilu:overlay events; Date.now can be held by the test.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { SERVICE_ORIGIN, calls, formatPageScript, launchBrowser, openPage, waitForCalls } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs before the page script.
function fakeOverlay() {
  const fake = (window.__overlay = {
    config: {
      enabled: true,
      roster: true,
      names: true,
      avatarSize: 32,
      maxPeople: 8,
      opacity: 140,
      appearanceVersion: 1,
      preview: false,
      selected: "",
      modifiers: 6,
      key: 79,
      x: 24,
      y: 100,
      previewX: 24,
      previewY: -1,
    },
    sources: [],
    hotkeyReady: true,
    fail: {},
    hold: {},
    held: [],
    now: null,
    watched: [],
  });
  const realNow = Date.now.bind(Date);
  Date.now = () => fake.now ?? realNow();
  document.addEventListener("kilu:overlay-watch", (event) => fake.watched.push(event.detail));
  fake.state = () => ({
    config: { ...fake.config },
    editing: false,
    visible: true,
    gameDetected: true,
    previewActive: fake.config.preview && fake.config.selected !== "",
    draws: 1,
    hotkeyReady: fake.hotkeyReady,
    sources: fake.sources.map((source) => ({ ...source })),
    inputCaptured: false,
    clickThrough: true,
    captureExcluded: false,
  });
  fake.push = () => window.dispatchEvent(new CustomEvent("kilu:overlay", { detail: fake.state() }));
  fake.release = () => fake.held.splice(0).forEach((settle) => settle());
  const original = window.__KILU_IPC__.invoke;
  window.__KILU_IPC__.invoke = function (command, args) {
    "use strict";
    if (command !== "desktop_overlay" && command !== "desktop_overlay_frame") {
      return original.call(this, command, args);
    }
    window.__mock.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    const action = command === "desktop_overlay" ? args.action : "frame";
    const answer = () => {
      if (action in fake.fail) {
        throw fake.fail[action];
      }
      if (action === "configure") {
        fake.config = { ...args.config };
      } else if (action === "room") {
        fake.sources = args.room.sources;
        if (!fake.sources.some((source) => source.id === fake.config.selected)) {
          fake.config.selected = fake.sources[0]?.id ?? "";
        }
      }
      return action === "frame" ? null : fake.state();
    };
    const settled = new Promise((resolve, reject) => {
      const settle = () => {
        try {
          resolve(answer());
        } catch (error) {
          reject(error);
        }
      };
      fake.hold[action] ? fake.held.push(settle) : settle();
    });
    return settled;
  };
}

const open = (setup = "") =>
  openPage(browser, SERVICE_ORIGIN + "/sala/KILU-ABC123", {
    scripts: [`(${fakeOverlay})();${setup}`, formatPageScript()],
  });

const overlayCalls = async (page, action) =>
  (await calls(page, "desktop_overlay")).filter((call) => !action || call.args.action === action);

const waitForAction = (page, action, count) =>
  page.waitForFunction(
    ([name, n]) => window.__mock.calls.filter((call) => call.args?.action === name).length >= n,
    [action, count],
  );

const fake = (page, fn, arg) => page.evaluate(fn, arg);

// Sends one room and returns the room the overlay received.
async function sendRoom(page, room) {
  const before = (await overlayCalls(page, "room")).length;
  // As JSON text, so that lone surrogates reach the page as they are.
  await page.evaluate((text) => kiluDesktopOverlay.room(JSON.parse(text)), JSON.stringify(room));
  await waitForAction(page, "room", before + 1);
  return (await overlayCalls(page, "room"))[before].args.room;
}

const utf8 = (text) => Buffer.byteLength(text, "utf8");

// In the page: iterating a string of more than 1000 units fails past its 100th code point (the
// longest cut is 100 bytes, so 100 code points at most), and window.__reads counts the code points
// read of such strings.
function failReadsPastTheCut() {
  const iterate = String.prototype[Symbol.iterator];
  window.__reads = 0;
  String.prototype[Symbol.iterator] = function* () {
    const text = String(this);
    let read = 0;
    for (const point of iterate.call(text)) {
      if (text.length > 1000 && ++read > 100) {
        throw new Error("read past the cut");
      }
      window.__reads += text.length > 1000 ? 1 : 0;
      yield point;
    }
  };
}

describe("kiluDesktopOverlay", () => {
  test("is a frozen, fixed global that reads the overlay's state once at start", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      const global = await page.evaluate(() => {
        const descriptor = Object.getOwnPropertyDescriptor(window, "kiluDesktopOverlay");
        return {
          writable: descriptor.writable,
          configurable: descriptor.configurable,
          frozen: Object.isFrozen(kiluDesktopOverlay),
          members: Object.keys(kiluDesktopOverlay).sort(),
        };
      });
      assert.deepEqual(global, {
        writable: false,
        configurable: false,
        frozen: true,
        members: ["frame", "mountSettings", "open", "room", "watching"],
      });
      assert.deepEqual(await overlayCalls(page), [{ command: "desktop_overlay", args: { action: "read" } }]);
    } finally {
      await context.close();
    }
  });
});

describe("room", () => {
  test("sends the last of quick calls once, skips an unchanged room and retries a failed one", async () => {
    const { context, page } = await open();
    try {
      await page.evaluate(async () => {
        kiluDesktopOverlay.room({ code: "A" });
        await new Promise((resolve) => setTimeout(resolve, 25));
        kiluDesktopOverlay.room({ code: "B" });
        await new Promise((resolve) => setTimeout(resolve, 25));
        kiluDesktopOverlay.room({ code: "C", sources: [{ id: "s1", name: "Tela 1" }] });
      });
      await waitForAction(page, "room", 1);
      await sleep(300);
      let rooms = await overlayCalls(page, "room");
      assert.equal(rooms.length, 1);
      assert.equal(rooms[0].args.room.code, "C");

      await page.evaluate(() => kiluDesktopOverlay.room({ code: "C", sources: [{ id: "s1", name: "Tela 1" }] }));
      await sleep(300);
      assert.equal((await overlayCalls(page, "room")).length, 1, "an unchanged room is not sent");

      await fake(page, () => {
        window.__overlay.fail.room = "Sala inválida";
      });
      await sendRoom(page, { code: "D" });
      await fake(page, () => {
        delete window.__overlay.fail.room;
      });
      assert.equal((await sendRoom(page, { code: "D" })).code, "D", "the failed room goes again");
      await page.evaluate(() => kiluDesktopOverlay.room(null));
      await waitForAction(page, "room", 4);
      rooms = await overlayCalls(page, "room");
      assert.deepEqual(rooms[3].args.room, {
        controls: {
          ready: false,
          screen: false,
          camera: false,
          resolution: 1080,
          fps: 60,
          highQuality: false,
          highFps: false,
          busy: false,
        },
        code: "",
        sources: [],
        people: [],
      });
    } finally {
      await context.close();
    }
  });

  test("cuts codes and ids to the overlay's byte limits at code-point boundaries", async () => {
    const a = (n) => "a".repeat(n);
    // [given, kept]: ASCII, then 2-, 3- and 4-byte characters that end exactly at or just past
    // the limit, and a lone surrogate (written as U+FFFD, three bytes).
    const codes = [
      [a(25), a(20)],
      [a(18) + "é", a(18) + "é"],
      [a(19) + "é", a(19)],
      [a(17) + "€", a(17) + "€"],
      [a(18) + "€", a(18)],
      [a(16) + "😀", a(16) + "😀"],
      [a(17) + "😀x", a(17)],
      ["é".repeat(11), "é".repeat(10)],
      [a(17) + "\ud800", a(17) + "\ufffd"],
      [a(18) + "\udc00", a(18)],
    ];
    const ids = [
      [a(101), a(100)],
      [a(98) + "é", a(98) + "é"],
      [a(99) + "é", a(99)],
      [a(97) + "€", a(97) + "€"],
      [a(98) + "€", a(98)],
      [a(96) + "😀", a(96) + "😀"],
      [a(97) + "😀", a(97)],
      ["😀".repeat(26), "😀".repeat(25)],
      [42, "42"],
    ];
    const { context, page } = await open();
    try {
      const sent = [];
      for (const [code] of codes) {
        sent.push((await sendRoom(page, { code })).code);
      }
      assert.deepEqual(sent, codes.map(([, kept]) => kept));
      assert.ok(sent.every((code) => utf8(code) <= 20));

      const room = await sendRoom(page, {
        code: "KILU-1",
        sources: ids.map(([id], n) => ({ id, name: "Tela " + n })),
        people: ids.map(([id], n) => ({ id, name: "P" + n })),
      });
      assert.deepEqual(room.sources.map((source) => source.id), ids.map(([, kept]) => kept));
      assert.deepEqual(room.people.map((person) => person.id), ids.map(([, kept]) => kept));
    } finally {
      await context.close();
    }
  });

  test("reads a long text only as far as its cut", async () => {
    const { context, page } = await open();
    try {
      // Strings of a million units whose iteration fails past the 100th code point (the longest
      // cut is 100 bytes, so 100 code points at most): a cut that reads further sends nothing.
      await page.evaluate(failReadsPastTheCut);
      await page.evaluate(() => {
        const long = (unit) => unit.repeat(1000000);
        kiluDesktopOverlay.room({
          code: long("K"),
          sources: [{ id: long("i"), name: long("é") }],
          people: [{ id: long("€"), name: long("😀") }],
        });
      });
      await waitForAction(page, "room", 1);
      const [call] = await overlayCalls(page, "room");
      assert.equal(call.args.room.code, "K".repeat(20));
      assert.deepEqual(call.args.room.sources, [{ id: "i".repeat(100), name: "é".repeat(40) }]);
      assert.equal(call.args.room.people[0].id, "€".repeat(33));
      assert.equal(call.args.room.people[0].name, "😀".repeat(40));
      // Each cut read its kept code points and at most one more.
      assert.ok((await page.evaluate(() => window.__reads)) <= 20 + 100 + 40 + 34 + 40 + 5);
    } finally {
      await context.close();
    }
  });

  test("keeps twelve people and sources, cuts names to 40 code points and reads controls leniently", async () => {
    const { context, page } = await open();
    try {
      const people = Array.from({ length: 15 }, (_, n) => ({ id: "p" + n, name: "Pessoa " + n, screen: n === 1, watching: "sim" }));
      people[0] = { id: "p0", name: "😀".repeat(45), avatar: "", screen: 0 };
      people[2] = null;
      const room = await sendRoom(page, {
        code: "KILU-ABC123",
        people,
        sources: Array.from({ length: 13 }, (_, n) => ({ id: "s" + n, name: "é".repeat(41 + n) })),
        controls: { ready: 1, fps: 90, highFps: true, busy: false },
      });
      assert.deepEqual(Object.keys(room), ["controls", "code", "sources", "people"]);
      assert.deepEqual(room.controls, {
        ready: true,
        screen: false,
        camera: false,
        resolution: 1080,
        fps: 60,
        highQuality: false,
        highFps: true,
        busy: false,
      });
      assert.equal(room.people.length, 12);
      assert.equal(room.sources.length, 12);
      assert.deepEqual(room.people[0], { id: "p0", name: "😀".repeat(40), avatar: "", screen: false, watching: false });
      assert.deepEqual(room.people[1], { id: "p1", name: "Pessoa 1", avatar: "", screen: true, watching: true });
      assert.deepEqual(room.people[2], { id: "", name: "", avatar: "", screen: false, watching: false });
      assert.ok(room.sources.every((source) => source.name === "é".repeat(40)));

      const valid = await sendRoom(page, { code: "X", controls: { resolution: 2160, fps: 120 } });
      assert.deepEqual([valid.controls.resolution, valid.controls.fps], [2160, 120]);
    } finally {
      await context.close();
    }
  });

  test("sends avatars as 32 x 32 RGBA of the image's centre, and nothing for other origins", async () => {
    const { context, page } = await open();
    try {
      // A 64 x 48 image: red and blue side bands of 8 pixels around a centre 48 x 48 whose top half
      // is green and bottom half white.
      const image = await page.evaluate(() => {
        const canvas = document.createElement("canvas");
        canvas.width = 64;
        canvas.height = 48;
        const context2d = canvas.getContext("2d");
        context2d.fillStyle = "#ff0000";
        context2d.fillRect(0, 0, 8, 48);
        context2d.fillStyle = "#0000ff";
        context2d.fillRect(56, 0, 8, 48);
        context2d.fillStyle = "#00ff00";
        context2d.fillRect(8, 0, 48, 24);
        context2d.fillStyle = "#ffffff";
        context2d.fillRect(8, 24, 48, 24);
        return canvas.toDataURL("image/png");
      });
      const room = await sendRoom(page, {
        code: "KILU-1",
        people: [
          { id: "a", name: "A", avatar: image },
          { id: "b", name: "B", avatar: "https://outro.example/a.png" },
          { id: "c", name: "C", avatar: "data:image/png;base64,AAAA" },
          { id: "d", name: "D", avatar: image },
        ],
      });
      const [first, other, broken, again] = room.people.map((person) => person.avatar);
      assert.equal(first.length, 5464);
      assert.equal(again, first);
      assert.deepEqual([other, broken], ["", ""]);
      const pixels = Buffer.from(first, "base64");
      assert.equal(pixels.length, 4096);
      const at = (x, y) => [...pixels.subarray((y * 32 + x) * 4, (y * 32 + x) * 4 + 4)];
      const near = (actual, expected) => actual.every((value, i) => Math.abs(value - expected[i]) <= 40);
      for (const [x, y, colour] of [
        [0, 0, [0, 255, 0, 255]],
        [31, 0, [0, 255, 0, 255]],
        [16, 8, [0, 255, 0, 255]],
        [0, 31, [255, 255, 255, 255]],
        [31, 31, [255, 255, 255, 255]],
        [16, 24, [255, 255, 255, 255]],
      ]) {
        assert.ok(near(at(x, y), colour), `pixel ${x},${y} is ${at(x, y)}`);
      }
    } finally {
      await context.close();
    }
  });
});

describe("frames of the pinned screen", () => {
  // A playing video of a canvas stream of the given size, filled with one colour.
  const addVideo = (page, id, width, height, { play = true } = {}) =>
    page.evaluate(
      async ([videoId, w, h, playing]) => {
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        const context2d = canvas.getContext("2d");
        const paint = () => {
          context2d.fillStyle = "rgb(200, 40, 90)";
          context2d.fillRect(0, 0, w, h);
        };
        paint();
        setInterval(paint, 50);
        const video = document.createElement("video");
        video.id = "video-" + videoId;
        video.muted = true;
        video.srcObject = canvas.captureStream(20);
        document.body.append(video);
        if (playing) {
          await video.play();
          while (video.readyState < 2 || video.videoWidth === 0) {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
        }
      },
      [id, width, height, play],
    );

  const pin = (page, id, preview = true) =>
    fake(
      page,
      ([source, on]) => {
        window.__overlay.sources = [{ id: source, name: "Tela" }];
        window.__overlay.config.selected = source;
        window.__overlay.config.preview = on;
        window.__overlay.push();
      },
      [id, preview],
    );

  const frames = (page) => calls(page, "desktop_overlay_frame");

  test("sends the pinned screen's video scaled into 320 x 180, and nothing when it cannot", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      await addVideo(page, "wide", 1920, 1080);
      await addVideo(page, "square", 640, 480);
      await addVideo(page, "paused", 640, 480, { play: false });
      const attempt = async () => {
        await page.evaluate(() => kiluDesktopOverlay.frame());
        await sleep(150);
      };
      await attempt();
      await pin(page, "wide", false);
      await attempt();
      await pin(page, "missing");
      await attempt();
      await pin(page, "paused");
      await attempt();
      assert.deepEqual(await frames(page), [], "no preview, a missing or a paused video send nothing");

      await pin(page, "wide");
      await attempt();
      await pin(page, "square");
      await attempt();
      const sent = await frames(page);
      assert.deepEqual(
        sent.map(({ args }) => [args.source, args.width, args.height, Buffer.from(args.rgba, "base64").length]),
        [
          ["wide", 320, 180, 320 * 180 * 4],
          ["square", 240, 180, 240 * 180 * 4],
        ],
      );
      const pixels = Buffer.from(sent[0].args.rgba, "base64");
      const middle = (90 * 320 + 160) * 4;
      const pixel = [...pixels.subarray(middle, middle + 4)];
      assert.ok(
        pixel.every((value, i) => Math.abs(value - [200, 40, 90, 255][i]) <= 12),
        "the frame is RGBA: " + pixel,
      );
    } finally {
      await context.close();
    }
  });

  test("captures one frame at a time and watches for 1500 ms after an accepted frame", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      await addVideo(page, "s1", 640, 360);
      await pin(page, "s1");
      assert.equal(await page.evaluate(() => kiluDesktopOverlay.watching()), false);
      await fake(page, () => {
        window.__overlay.hold.frame = true;
      });
      await page.evaluate(() => {
        kiluDesktopOverlay.frame();
        kiluDesktopOverlay.frame();
      });
      await waitForCalls(page, "desktop_overlay_frame", 1);
      await sleep(100);
      assert.equal((await frames(page)).length, 1, "a second capture waits for the first");
      const watching = () =>
        page.evaluate(() => ["", "s1", "s2", undefined].map((id) => kiluDesktopOverlay.watching(id)));
      assert.deepEqual(await watching(), [false, false, false, false], "not before the frame is accepted");
      await fake(page, () => {
        window.__overlay.now = Date.now();
        window.__overlay.release();
      });
      await page.waitForFunction(() => kiluDesktopOverlay.watching("s1"));
      assert.deepEqual(await watching(), [true, true, false, true]);
      await fake(page, () => {
        window.__overlay.now += 1499;
      });
      assert.deepEqual(await watching(), [true, true, false, true]);
      await fake(page, () => {
        window.__overlay.now += 1;
      });
      assert.deepEqual(await watching(), [false, false, false, false]);

      // A failed frame is lost; the next one is taken.
      await fake(page, () => {
        window.__overlay.hold.frame = false;
        window.__overlay.fail.frame = "Prévia inválida";
      });
      await page.evaluate(() => kiluDesktopOverlay.frame());
      await waitForCalls(page, "desktop_overlay_frame", 2);
      await sleep(50);
      assert.equal(await page.evaluate(() => kiluDesktopOverlay.watching()), false);
      await page.evaluate(() => kiluDesktopOverlay.frame());
      await waitForCalls(page, "desktop_overlay_frame", 3);
    } finally {
      await context.close();
    }
  });

  test("asks the app to watch a screen when the overlay pins a new one or turns the preview on", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      const push = (config) =>
        fake(page, (values) => {
          Object.assign(window.__overlay.config, values);
          window.__overlay.push();
        }, config);
      await push({ selected: "s1", preview: false });
      await push({ preview: true });
      await push({ preview: true });
      await push({ selected: "s2" });
      await push({ selected: "" });
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("kilu:overlay", { detail: { selected: "s9" } })));
      await push({ selected: "s3", preview: false });
      assert.deepEqual(await fake(page, () => window.__overlay.watched), [{ id: "s1" }, { id: "s2" }]);
    } finally {
      await context.close();
    }
  });
});

describe("settings panel", () => {
  const mount = (page, html = "") =>
    page.evaluate((extra) => {
      const host = document.createElement("div");
      host.id = "overlaySettings";
      document.getElementById("app").append(host);
      document.getElementById("app").insertAdjacentHTML("beforeend", extra);
      kiluDesktopOverlay.mountSettings(host);
    }, html);

  const panel = (page) =>
    page.evaluate(() => {
      const host = document.getElementById("overlaySettings");
      const q = (name) => host.querySelector(`[data-overlay-${name}]`);
      return {
        switches: ["enabled", "roster", "names", "preview"].map((name) => q(name).checked),
        avatarSize: q("avatarSize").value,
        maxPeople: q("maxPeople").value,
        opacity: q("opacity").value,
        opacityText: q("opacity-value").textContent,
        shortcut: q("shortcut").textContent,
        sources: [...q("selected").options].map((option) => [option.value, option.textContent]),
        selected: q("selected").value,
        sourceDisabled: q("selected").disabled,
        editDisabled: q("edit").disabled,
        hotkeyHidden: q("hotkey").hidden,
        status: host.querySelector("[role=status]").textContent,
        sample: [...q("sample").querySelectorAll(".kilu-overlay-person")].map((person) => ({
          initial: person.querySelector(".kilu-overlay-avatar").textContent,
          pill: person.querySelector(".kilu-overlay-pill")?.textContent ?? null,
          screen: !!person.querySelector('[data-kilu-glyph="screen"]'),
          icons: person.querySelectorAll("svg").length,
          opacity: Math.round(Number(person.style.opacity) * 100),
        })),
        sampleDisabled: q("sample").classList.contains("is-disabled"),
        avatarVariable: q("sample").style.getPropertyValue("--overlay-avatar"),
      };
    });

  const configureCalls = async (page) => (await overlayCalls(page, "configure")).map((call) => call.args.config);

  test("builds the panel with its texts and shows the overlay's settings", async () => {
    const { context, page, consoleErrors } = await open();
    try {
      await waitForAction(page, "read", 1);
      await mount(page);
      await waitForAction(page, "read", 2);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent !== "");
      const texts = await page.evaluate(() => {
        const host = document.getElementById("overlaySettings");
        return {
          classes: host.className,
          stack: host.firstElementChild.className,
          text: host.innerText.replace(/\s+/g, " ").trim(),
          shortcutLabel: host.querySelector("[data-overlay-shortcut]").getAttribute("aria-label"),
          preview: host.querySelector(".kilu-overlay-preview").getAttribute("aria-label"),
          range: host.querySelector("[data-overlay-opacity]").getAttribute("aria-label"),
          roles: [...host.querySelectorAll(".pref-toggle")].map((input) => input.getAttribute("role")),
          live: host.querySelector("[role=status]").getAttribute("aria-live"),
          avatarOptions: [...host.querySelectorAll("[data-overlay-avatarSize] option")].map((o) => [o.value, o.textContent]),
          maxOptions: [...host.querySelectorAll("[data-overlay-maxPeople] option")].map((o) => o.value),
          hint: host.querySelector("[data-overlay-hotkey]").textContent,
        };
      });
      assert.equal(texts.classes, "kilu-overlay-settings");
      assert.equal(texts.stack, "tab-stack");
      for (const sentence of [
        "Ativar sobreposição",
        "Sua sala nos jogos reconhecidos, em janela ou sem bordas.",
        "Atalho para ajustar",
        "Mova os blocos e escolha o que fica visível.",
        "Participantes",
        "Mostrar",
        "PRÉVIA",
        "Foto, nome e atividade. Só o espaço que precisa.",
        "Tamanho do avatar",
        "Exibir nomes",
        "Máximo de participantes",
        "Opacidade",
        "Miniatura de uma transmissão",
        "Escolha uma tela da sala para acompanhar enquanto joga.",
        "Transmissão",
        "Use o atalho para ajustar. Esc fixa os blocos e devolve os comandos ao jogo.",
        "Redefinir posições",
        "Ajustar na tela",
      ]) {
        assert.ok(texts.text.includes(sentence), sentence);
      }
      assert.equal(texts.shortcutLabel, "Editar atalho da sobreposição");
      assert.equal(texts.preview, "Prévia da lista de participantes sobre o jogo");
      assert.equal(texts.range, "Opacidade da sobreposição");
      assert.deepEqual(texts.roles, ["switch", "switch", "switch", "switch"]);
      assert.equal(texts.live, "polite");
      assert.deepEqual(texts.avatarOptions, [["24", "Pequeno"], ["32", "Médio"], ["40", "Grande"]]);
      assert.deepEqual(texts.maxOptions, ["4", "6", "8", "12"]);
      assert.equal(texts.hint, "O atalho está em uso. Escolha outro acima.");

      assert.deepEqual(await panel(page), {
        switches: [true, true, true, false],
        avatarSize: "32",
        maxPeople: "8",
        opacity: "140",
        opacityText: "55%",
        shortcut: "Ctrl + Shift + O",
        sources: [["", "Nenhuma tela na sala"]],
        selected: "",
        sourceDisabled: true,
        editDisabled: false,
        hotkeyHidden: true,
        status: "",
        sample: [
          { initial: "L", pill: "Luna", screen: false, icons: 1, opacity: 55 },
          { initial: "T", pill: "Theo", screen: true, icons: 2, opacity: 55 },
          { initial: "M", pill: "Maya", screen: false, icons: 0, opacity: 55 },
        ],
        sampleDisabled: false,
        avatarVariable: "32px",
      });

      // The sample shows the room's people once the overlay has taken the room.
      await page.evaluate(() =>
        kiluDesktopOverlay.room({ people: [{ name: "<img src=x onerror=window.__owned=1>", screen: true }] }),
      );
      await page.waitForFunction(() => document.querySelector(".kilu-overlay-avatar").textContent === "<");
      // The overlay's changes reach the panel; outside text stays text.
      await fake(page, () => {
        Object.assign(window.__overlay.config, {
          enabled: false,
          names: false,
          opacity: 255,
          avatarSize: 40,
          maxPeople: 2,
          modifiers: 3,
          key: 222,
          selected: "b",
        });
        window.__overlay.hotkeyReady = false;
        window.__overlay.sources = [
          { id: "a", name: "<b>Tela</b> 1" },
          { id: "b", name: "Tela 2" },
        ];
        window.__overlay.push();
      });
      const changed = await panel(page);
      assert.deepEqual(changed.switches, [false, true, false, false]);
      assert.deepEqual([changed.opacity, changed.opacityText, changed.shortcut], ["230", "90%", "Ctrl + Alt + '"]);
      assert.deepEqual(changed.sources, [["a", "<b>Tela</b> 1"], ["b", "Tela 2"]]);
      assert.deepEqual([changed.selected, changed.sourceDisabled, changed.editDisabled], ["b", true, true]);
      assert.equal(changed.hotkeyHidden, true, "the hint stays hidden while the overlay is off");
      assert.equal(changed.sampleDisabled, true);
      assert.equal(changed.avatarVariable, "40px");
      assert.deepEqual(changed.sample, [
        { initial: "<", pill: "", screen: true, icons: 1, opacity: 90 },
      ]);
      await fake(page, () => {
        window.__overlay.config.enabled = true;
        window.__overlay.push();
      });
      const enabled = await panel(page);
      assert.deepEqual([enabled.hotkeyHidden, enabled.sourceDisabled, enabled.editDisabled], [false, false, false]);
      assert.equal(await page.evaluate(() => window.__owned ?? null), null);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  test("configures one setting at a time and shows the overlay's refusal", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      await mount(page);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent !== "");
      await page.click("[data-overlay-names]");
      await waitForAction(page, "configure", 1);
      const change = (name, value) =>
        page.evaluate(([key, text]) => {
          const control = document.querySelector(`[data-overlay-${key}]`);
          control.value = text;
          control.dispatchEvent(new Event("change", { bubbles: true }));
        }, [name, value]);
      await page.waitForFunction(() => document.querySelector("[data-overlay-names]").checked === false);
      await change("avatarSize", "40");
      await waitForAction(page, "configure", 2);
      await page.waitForFunction(() => document.querySelector("[data-overlay-sample]").style.getPropertyValue("--overlay-avatar") === "40px");
      await change("opacity", "200");
      await waitForAction(page, "configure", 3);
      const sent = await configureCalls(page);
      assert.deepEqual(sent[0], { ...sent[0], names: false, avatarSize: 32, opacity: 140 });
      assert.equal(Object.keys(sent[0]).length, 15);
      assert.deepEqual([sent[1].names, sent[1].avatarSize, sent[2].avatarSize, sent[2].opacity], [false, 40, 40, 200]);

      // While a change is in flight a second one is dropped and the control shows the overlay's value.
      await fake(page, () => {
        window.__overlay.hold.configure = true;
      });
      await change("maxPeople", "4");
      await waitForAction(page, "configure", 4);
      await page.click("[data-overlay-roster]");
      await sleep(100);
      assert.equal((await configureCalls(page)).length, 4);
      await fake(page, () => {
        window.__overlay.fail.configure = "Esse atalho já está em uso. Escolha outro.";
        window.__overlay.release();
      });
      await page.waitForFunction(() => document.querySelector("#overlaySettings [role=status]").textContent !== "");
      const refused = await panel(page);
      assert.equal(refused.status, "Esse atalho já está em uso. Escolha outro.");
      assert.deepEqual([refused.maxPeople, refused.switches[1]], ["8", true]);

      await fake(page, () => {
        delete window.__overlay.fail.configure;
        window.__overlay.hold.configure = false;
      });
      await change("maxPeople", "12");
      await page.waitForFunction(() => document.querySelector("#overlaySettings [role=status]").textContent === "");
      assert.equal((await panel(page)).maxPeople, "12");
    } finally {
      await context.close();
    }
  });

  test("records a shortcut with Ctrl or Alt, keeps recording without, and cancels on Escape", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      await mount(page);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent !== "");
      const shortcut = () => page.evaluate(() => document.querySelector("[data-overlay-shortcut]").textContent);
      await page.click("[data-overlay-shortcut]");
      assert.equal(await shortcut(), "Pressione o atalho…");
      await page.keyboard.press("Shift+O");
      await page.keyboard.press("Control");
      assert.equal(await shortcut(), "Pressione o atalho…");
      await page.keyboard.press("Escape");
      assert.equal(await shortcut(), "Ctrl + Shift + O");
      assert.deepEqual(await configureCalls(page), []);

      await page.click("[data-overlay-shortcut]");
      await page.keyboard.press("Control+Shift+P");
      await waitForAction(page, "configure", 1);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent === "Ctrl + Shift + P");
      await page.click("[data-overlay-shortcut]");
      await page.keyboard.press("Alt+1");
      await waitForAction(page, "configure", 2);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent === "Alt + 1");
      await page.click("[data-overlay-shortcut]");
      await page.keyboard.press("Control+Alt+Slash");
      await waitForAction(page, "configure", 3);
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent === "Ctrl + Alt + /");
      const sent = (await configureCalls(page)).map(({ key, modifiers }) => [key, modifiers]);
      assert.deepEqual(sent, [[80, 6], [49, 1], [191, 3]]);

      // Leaving the button stops recording.
      await page.click("[data-overlay-shortcut]");
      await page.evaluate(() => document.querySelector("[data-overlay-shortcut]").blur());
      assert.equal(await shortcut(), "Ctrl + Alt + /");
      await page.keyboard.press("Control+Shift+O");
      await sleep(100);
      assert.equal((await configureCalls(page)).length, 3);
    } finally {
      await context.close();
    }
  });

  test("edits on the screen once the preferences are closed, resets positions and opens the settings", async () => {
    const preferences = `window.kiluPreferences = {
      opened: [],
      closes: 0,
      open(tab) { this.opened.push(tab); },
      close() { this.closes += 1; document.getElementById("preferencesModal").classList.add(window.__closes ?? "hidden"); },
    };`;
    const { context, page } = await open(preferences);
    try {
      await waitForAction(page, "read", 1);
      await mount(page, '<div id="preferencesModal"></div>');
      await page.waitForFunction(() => document.querySelector("[data-overlay-shortcut]").textContent !== "");
      await page.click("[data-overlay-edit]");
      await waitForAction(page, "edit", 1);

      await page.evaluate(() => {
        window.__closes = "closing";
        document.getElementById("preferencesModal").className = "";
      });
      await page.click("[data-overlay-edit]");
      await sleep(100);
      assert.equal((await overlayCalls(page, "edit")).length, 1, "no edit while the preferences stay open");

      await fake(page, () => {
        window.__overlay.fail["reset-positions"] = "Aguarde a sobreposição";
      });
      await page.click("[data-overlay-reset]");
      await page.waitForFunction(() => document.querySelector("#overlaySettings [role=status]").textContent === "Aguarde a sobreposição");
      await fake(page, () => {
        delete window.__overlay.fail["reset-positions"];
      });
      await page.click("[data-overlay-reset]");
      await page.waitForFunction(() => document.querySelector("#overlaySettings [role=status]").textContent === "");
      assert.equal((await overlayCalls(page, "reset-positions")).length, 2);

      await page.evaluate(() => kiluDesktopOverlay.open());
      assert.deepEqual(await page.evaluate(() => [kiluPreferences.opened, kiluPreferences.closes]), [["game-overlay"], 2]);
    } finally {
      await context.close();
    }
  });

  test("draws the room's names cut as the overlay cuts them, reading only as far as the cut", async () => {
    const { context, page, consoleErrors } = await open();
    try {
      await waitForAction(page, "read", 1);
      await mount(page);
      await page.waitForFunction(() => document.querySelectorAll(".kilu-overlay-person").length === 3);
      // Names of ten million units whose iteration fails past the 100th code point: the sample
      // reads each only as far as its cut, and draws no more than the overlay keeps.
      await page.evaluate(failReadsPastTheCut);
      await page.evaluate(() => {
        const long = (unit) => unit.repeat(10000000 / unit.length);
        kiluDesktopOverlay.room({
          people: [{ name: long("é"), screen: true }, { name: long("😀") }, { name: "Ana", watching: true }],
        });
      });
      await waitForAction(page, "room", 1);
      await page.waitForFunction(() => document.querySelector(".kilu-overlay-pill")?.textContent !== "Luna");
      // A name drawn uncut is reported by its length only.
      const drawn = await page.evaluate(() =>
        [...document.querySelectorAll("#overlaySettings .kilu-overlay-person")].map((person) => {
          const pill = person.querySelector(".kilu-overlay-pill").textContent;
          return [person.querySelector(".kilu-overlay-avatar").textContent, pill.length > 200 ? `${pill.length} units` : pill];
        }),
      );
      assert.deepEqual(
        drawn,
        [
          ["é", "é".repeat(40)],
          ["😀", "😀".repeat(40)],
          ["A", "Ana"],
        ],
      );
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  test("rebuilds in a new element and shows a failed read", async () => {
    const { context, page } = await open();
    try {
      await waitForAction(page, "read", 1);
      await fake(page, () => {
        window.__overlay.fail.read = "Sobreposição indisponível";
      });
      await page.evaluate(() => kiluDesktopOverlay.mountSettings(null));
      await mount(page);
      await page.waitForFunction(() => document.querySelector("#overlaySettings [role=status]")?.textContent === "Sobreposição indisponível");
      assert.equal((await overlayCalls(page, "read")).length, 2, "no read without an element");
      const counts = await page.evaluate(() => {
        const host = document.getElementById("overlaySettings");
        kiluDesktopOverlay.mountSettings(host);
        const again = host.querySelectorAll("[data-overlay-enabled]").length;
        host.replaceChildren();
        kiluDesktopOverlay.mountSettings(host);
        return [again, host.querySelectorAll("[data-overlay-enabled]").length];
      });
      assert.deepEqual(counts, [1, 1]);
    } finally {
      await context.close();
    }
  });
});

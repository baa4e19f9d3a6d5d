// kiluDesktopOverlay: the web app's side of the native game overlay. `room` pushes the room to
// the overlay (debounced, cut to the overlay's limits), `mountSettings` builds the overlay
// settings panel in the app's preferences, `watching` tells whether the overlay shows a screen,
// and the overlay itself calls `frame` (every 125 ms while a screen is pinned) and `open`.
(() => {
  "use strict";
  const invoke = window.__KILU_IPC__?.invoke;
  if (typeof invoke !== "function" || Object.prototype.hasOwnProperty.call(window, "kiluDesktopOverlay")) {
    return;
  }

  const ROOM_DELAY_MS = 80;
  const WATCH_WINDOW_MS = 1500;
  const LIST_LIMIT = 12;
  // The overlay's limits: the room code and the ids in UTF-8 bytes, the names in code points.
  const CODE_BYTES = 20;
  const ID_BYTES = 100;
  const NAME_POINTS = 40;
  const RESOLUTIONS = [720, 1080, 1440, 2160];
  const FRAME_RATES = [15, 30, 60, 120];
  const AVATAR_SIDE = 32;
  const AVATAR_CACHE_LIMIT = 16;
  const FRAME_WIDTH = 320;
  const FRAME_HEIGHT = 180;
  const BINARY_CHUNK = 8192;
  const OPACITY_LIMIT = 230;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const RECORDING = "Pressione o atalho…";
  const NO_SOURCE = "Nenhuma tela na sala";
  const SAMPLE_PEOPLE = [
    { name: "Luna", avatar: "", screen: false, watching: true },
    { name: "Theo", avatar: "", screen: true, watching: true },
    { name: "Maya", avatar: "", screen: false, watching: false },
  ];
  // Physical keys that name a hot key besides the letters and digits: code to virtual-key code.
  const PUNCTUATION = new Map([
    ["Backquote", 192],
    ["Quote", 222],
    ["BracketLeft", 219],
    ["BracketRight", 221],
    ["Backslash", 220],
    ["Semicolon", 186],
    ["Equal", 187],
    ["Comma", 188],
    ["Minus", 189],
    ["Period", 190],
    ["Slash", 191],
  ]);
  const KEY_TEXTS = new Map([
    [192, "`"],
    [219, "["],
    [221, "]"],
    [220, "\\"],
    [222, "'"],
    [186, ";"],
    [187, "="],
    [188, ","],
    [189, "-"],
    [190, "."],
    [191, "/"],
  ]);

  // The invoke function is called detached; a synchronous throw becomes a rejection.
  const call = (command, args) => {
    try {
      return Promise.resolve(invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const overlay = (args) => call("desktop_overlay", args);
  const ignore = () => {};
  const errorText = (error) =>
    error !== null && typeof error === "object" && "message" in error ? String(error.message) : String(error);

  const emptyRoom = () => ({ code: "", people: [], sources: [] });

  let lastState = null;
  let settingsElement = null;
  let panel = null;
  let configuring = false;
  let recording = false;
  let roomGeneration = 0;
  let lastSentRoom = "";
  let roomTimer = null;
  let room = emptyRoom();
  const avatarCache = new Map();
  let capturing = false;
  let lastFrameTime = 0;
  let frameCanvas = null;
  let frameContext = null;
  let shownSources = null;

  // ---- reading the web app's room ----

  const asText = (value) => {
    if (value === undefined || value === null) {
      return "";
    }
    try {
      return String(value);
    } catch {
      return "";
    }
  };
  const asList = (value) => (Array.isArray(value) ? value : []);
  const asRecord = (value) => (value !== null && typeof value === "object" ? value : {});

  const utf8Length = (point) => {
    const value = point.codePointAt(0);
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
  };
  // The longest start of a text whose code points cost at most `limit` in all, each costing
  // `cost(point)` (at least 1); a lone surrogate (which UTF-8 cannot carry) is written as U+FFFD.
  // The text is read one code point at a time and only as far as the cut, so a long text costs
  // no more than a short one.
  const cut = (value, limit, cost) => {
    let text = "";
    let used = 0;
    if (used >= limit) {
      return text;
    }
    for (const read of asText(value)) {
      const unit = read.charCodeAt(0);
      const point = read.length === 1 && unit >= 0xd800 && unit <= 0xdfff ? '\ufffd' : read;
      used += cost(point);
      if (used > limit) {
        break;
      }
      text += point;
      if (used === limit) {
        break;
      }
    }
    return text;
  };
  const cutBytes = (value, limit) => cut(value, limit, utf8Length);
  const cutPoints = (value, limit) => cut(value, limit, () => 1);

  // Addresses the overlay may load: data: and blob: addresses and the page's own origin.
  const loadableAddress = (address) => {
    try {
      const url = new URL(address, location.href);
      return url.protocol === "data:" || url.protocol === "blob:" || url.origin === location.origin ? url.href : null;
    } catch {
      return null;
    }
  };

  // The avatar as the overlay draws it: base64 of the centred square scaled to 32 x 32 RGBA pixels.
  const loadAvatar = async (address) => {
    const source = loadableAddress(address);
    if (source === null) {
      return "";
    }
    try {
      const image = new Image();
      image.src = source;
      await image.decode();
      const side = Math.min(image.naturalWidth, image.naturalHeight);
      if (!(side > 0)) {
        return "";
      }
      const canvas = document.createElement("canvas");
      canvas.width = AVATAR_SIDE;
      canvas.height = AVATAR_SIDE;
      const context = canvas.getContext("2d", { willReadFrequently: true });
      const left = (image.naturalWidth - side) / 2;
      const top = (image.naturalHeight - side) / 2;
      context.drawImage(image, left, top, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
      const pixels = context.getImageData(0, 0, AVATAR_SIDE, AVATAR_SIDE).data;
      return btoa(String.fromCharCode.apply(null, pixels));
    } catch {
      return "";
    }
  };

  const avatar = (value) => {
    const address = asText(value);
    if (address === "") {
      return Promise.resolve("");
    }
    const cached = avatarCache.get(address);
    if (cached !== undefined) {
      return cached;
    }
    if (avatarCache.size >= AVATAR_CACHE_LIMIT) {
      avatarCache.delete(avatarCache.keys().next().value);
    }
    const promise = loadAvatar(address);
    avatarCache.set(address, promise);
    return promise;
  };

  const buildRoom = async (given) => {
    const controls = asRecord(given.controls);
    const resolution = Number(controls.resolution);
    const fps = Number(controls.fps);
    const people = asList(given.people)
      .slice(0, LIST_LIMIT)
      .map(asRecord);
    const avatars = await Promise.all(people.map((person) => avatar(person.avatar)));
    return {
      controls: {
        ready: Boolean(controls.ready),
        screen: Boolean(controls.screen),
        camera: Boolean(controls.camera),
        resolution: RESOLUTIONS.includes(resolution) ? resolution : 1080,
        fps: FRAME_RATES.includes(fps) ? fps : 60,
        highQuality: Boolean(controls.highQuality),
        highFps: Boolean(controls.highFps),
        busy: Boolean(controls.busy),
      },
      code: cutBytes(given.code, CODE_BYTES),
      sources: asList(given.sources)
        .slice(0, LIST_LIMIT)
        .map(asRecord)
        .map((source) => ({ id: cutBytes(source.id, ID_BYTES), name: cutPoints(source.name, NAME_POINTS) })),
      people: people.map((person, index) => ({
        id: cutBytes(person.id, ID_BYTES),
        name: cutPoints(person.name, NAME_POINTS),
        avatar: avatars[index],
        screen: Boolean(person.screen),
        watching: Boolean(person.watching),
      })),
    };
  };

  const sendRoom = async () => {
    roomGeneration += 1;
    const generation = roomGeneration;
    const built = await buildRoom(asRecord(room));
    if (generation !== roomGeneration) {
      return;
    }
    const text = JSON.stringify(built);
    if (text === lastSentRoom) {
      return;
    }
    try {
      accept(await overlay({ action: "room", room: built }));
      lastSentRoom = text;
    } catch {
      // The same room goes again with the next change.
    }
  };

  const setRoom = (value) => {
    room = value || emptyRoom();
    clearTimeout(roomTimer);
    roomTimer = setTimeout(() => {
      roomTimer = null;
      sendRoom().catch(ignore);
    }, ROOM_DELAY_MS);
  };

  // ---- the overlay's state ----

  const accept = (state) => {
    if (state === null || typeof state !== "object" || state.config === null || typeof state.config !== "object") {
      return;
    }
    const previous = lastState?.config;
    const changed =
      !previous || state.config.selected !== previous.selected || (state.config.preview === true && previous.preview !== true);
    lastState = state;
    refresh();
    if (changed) {
      lastFrameTime = 0;
      if (state.config.preview === true && state.config.selected) {
        document.dispatchEvent(new CustomEvent("kilu:overlay-watch", { detail: { id: state.config.selected } }));
      }
    }
  };

  const watching = (id) => {
    if (lastState?.previewActive !== true || Date.now() - lastFrameTime >= WATCH_WINDOW_MS) {
      return false;
    }
    const wanted = asText(id);
    return wanted === "" || wanted === lastState.config.selected;
  };

  // ---- frames of the pinned screen ----

  const frame = () => {
    if (capturing || lastState?.previewActive !== true) {
      return;
    }
    const source = asText(lastState.config.selected);
    const video = document.getElementById("video-" + source);
    if (
      !(video instanceof HTMLVideoElement) ||
      !video.srcObject ||
      video.paused ||
      video.readyState < 2 ||
      !video.videoWidth ||
      !video.videoHeight
    ) {
      return;
    }
    capturing = true;
    let sent;
    try {
      const scale = Math.min(FRAME_WIDTH / video.videoWidth, FRAME_HEIGHT / video.videoHeight);
      const width = Math.max(1, Math.round(video.videoWidth * scale));
      const height = Math.max(1, Math.round(video.videoHeight * scale));
      if (frameCanvas === null) {
        frameCanvas = document.createElement("canvas");
      }
      if (frameCanvas.width !== width || frameCanvas.height !== height || frameContext === null) {
        frameCanvas.width = width;
        frameCanvas.height = height;
        frameContext = frameCanvas.getContext("2d", { willReadFrequently: true, alpha: false });
      }
      frameContext.drawImage(video, 0, 0, width, height);
      const pixels = frameContext.getImageData(0, 0, width, height).data;
      let binary = "";
      for (let at = 0; at < pixels.length; at += BINARY_CHUNK) {
        binary += String.fromCharCode.apply(null, pixels.subarray(at, at + BINARY_CHUNK));
      }
      sent = call("desktop_overlay_frame", { source, width, height, rgba: btoa(binary) }).then(() => {
        lastFrameTime = Date.now();
      });
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.catch(ignore).then(() => {
      capturing = false;
    });
  };

  // ---- the settings panel ----

  const preferences = () => (typeof kiluPreferences === "undefined" ? undefined : kiluPreferences);

  const shortcutText = (config) => {
    const parts = [];
    const modifiers = Number(config.modifiers);
    if (modifiers & 2) {
      parts.push("Ctrl");
    }
    if (modifiers & 1) {
      parts.push("Alt");
    }
    if (modifiers & 4) {
      parts.push("Shift");
    }
    const key = Number(config.key);
    if (key >= 48 && key <= 90) {
      parts.push(String.fromCharCode(key));
    } else if (KEY_TEXTS.has(key)) {
      parts.push(KEY_TEXTS.get(key));
    }
    return parts.join(" + ");
  };

  const keyOfCode = (code) => {
    const letter = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code);
    return letter ? letter[1].charCodeAt(0) : (PUNCTUATION.get(code) ?? 0);
  };

  const element = (tag, className, text) => {
    const made = document.createElement(tag);
    if (className) {
      made.className = className;
    }
    if (text !== undefined) {
      made.textContent = text;
    }
    return made;
  };

  const switchInput = (name) => {
    const input = element("input", "pref-toggle");
    input.type = "checkbox";
    input.setAttribute("role", "switch");
    input.setAttribute("data-overlay-" + name, "");
    return input;
  };

  const select = (name, options) => {
    const made = element("select");
    made.setAttribute("data-overlay-" + name, "");
    for (const [value, text] of options) {
      const option = element("option", "", text);
      option.value = String(value);
      made.append(option);
    }
    return made;
  };

  // A labelled row: a heading with an optional small text beside the control.
  const settingRow = (className, heading, small, ...controls) => {
    const row = element("label", className);
    const texts = element("span");
    texts.append(element("strong", "", heading));
    if (small) {
      texts.append(document.createElement("br"), element("small", "", small));
    }
    row.append(texts, ...controls);
    return row;
  };

  const icon = (path, glyph) => {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("fill", "currentColor");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    const group = document.createElementNS(SVG_NS, "g");
    if (glyph) {
      group.setAttribute("data-kilu-glyph", glyph);
    }
    const shape = document.createElementNS(SVG_NS, "path");
    shape.setAttribute("d", path);
    shape.setAttribute("fill-rule", "evenodd");
    group.append(shape);
    svg.append(group);
    return svg;
  };
  // A screen on a stand, and an open eye with its pupil.
  const MONITOR_PATH = "M4 3h16a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-7v2h3v2H8v-2h3v-2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2ZM4 5v10h16V5Z";
  const EYE_PATH =
    "M12 5c5 0 8.8 3.1 10.5 7-1.7 3.9-5.5 7-10.5 7S3.2 15.9 1.5 12C3.2 8.1 7 5 12 5Zm0 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9Zm0 2a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5Z";

  const buildPanel = (host) => {
    const stack = element("div", "tab-stack");
    const controls = {
      enabled: switchInput("enabled"),
      roster: switchInput("roster"),
      names: switchInput("names"),
      preview: switchInput("preview"),
      shortcut: element("button", "pref-button"),
      hotkeyHint: element("p", "pref-hint", "O atalho está em uso. Escolha outro acima."),
      sample: element("div"),
      avatarSize: select("avatarSize", [
        [24, "Pequeno"],
        [32, "Médio"],
        [40, "Grande"],
      ]),
      maxPeople: select("maxPeople", [4, 6, 8, 12].map((count) => [count, String(count)])),
      opacity: element("input"),
      opacityValue: element("output"),
      selected: select("selected", []),
      reset: element("button", "pref-button", "Redefinir posições"),
      edit: element("button", "pref-button", "Ajustar na tela"),
      status: element("p", "pref-hint"),
    };
    controls.shortcut.type = "button";
    controls.shortcut.setAttribute("data-overlay-shortcut", "");
    controls.shortcut.setAttribute("aria-label", "Editar atalho da sobreposição");
    controls.hotkeyHint.setAttribute("data-overlay-hotkey", "");
    controls.hotkeyHint.hidden = true;
    controls.sample.setAttribute("data-overlay-sample", "");
    controls.opacity.type = "range";
    controls.opacity.min = "140";
    controls.opacity.max = String(OPACITY_LIMIT);
    controls.opacity.setAttribute("data-overlay-opacity", "");
    controls.opacity.setAttribute("aria-label", "Opacidade da sobreposição");
    controls.opacityValue.setAttribute("data-overlay-opacity-value", "");
    controls.reset.type = "button";
    controls.reset.setAttribute("data-overlay-reset", "");
    controls.edit.type = "button";
    controls.edit.setAttribute("data-overlay-edit", "");
    controls.status.setAttribute("role", "status");
    controls.status.setAttribute("aria-live", "polite");

    const enabledCard = element("section", "pref-card");
    enabledCard.append(
      settingRow(
        "card-setting-row clickable-row",
        "Ativar sobreposição",
        "Sua sala nos jogos reconhecidos, em janela ou sem bordas.",
        controls.enabled,
      ),
    );
    const shortcutRow = element("div", "kilu-overlay-setting-row");
    const shortcutTexts = element("span");
    shortcutTexts.append(
      element("strong", "", "Atalho para ajustar"),
      document.createElement("br"),
      element("small", "", "Mova os blocos e escolha o que fica visível."),
    );
    shortcutRow.append(shortcutTexts, controls.shortcut);
    const heading = element("div", "kilu-overlay-widget-heading");
    const show = element("label", "", "Mostrar ");
    show.append(controls.roster);
    heading.append(element("strong", "", "Participantes"), " ", show);
    const preview = element("div", "kilu-overlay-preview");
    preview.setAttribute("role", "img");
    preview.setAttribute("aria-label", "Prévia da lista de participantes sobre o jogo");
    preview.append(
      element("span", "kilu-overlay-preview-label", "PRÉVIA"),
      controls.sample,
      element("span", "kilu-overlay-preview-caption", "Foto, nome e atividade. Só o espaço que precisa."),
    );
    const range = element("span", "kilu-overlay-range");
    range.append(controls.opacity, controls.opacityValue);
    const options = element("div", "kilu-overlay-options");
    options.append(
      settingRow("kilu-overlay-setting-row", "Tamanho do avatar", "", controls.avatarSize),
      settingRow("kilu-overlay-setting-row", "Exibir nomes", "", controls.names),
      settingRow("kilu-overlay-setting-row", "Máximo de participantes", "", controls.maxPeople),
      settingRow("kilu-overlay-setting-row", "Opacidade", "", range),
    );
    const previewCard = element("section", "pref-card");
    previewCard.append(
      settingRow(
        "card-setting-row clickable-row",
        "Miniatura de uma transmissão",
        "Escolha uma tela da sala para acompanhar enquanto joga.",
        controls.preview,
      ),
      settingRow("kilu-overlay-setting-row kilu-overlay-source", "Transmissão", "", controls.selected),
    );
    const bottom = element("div", "kilu-overlay-bottom");
    const buttons = element("div", "kilu-overlay-buttons");
    buttons.append(controls.reset, controls.edit);
    bottom.append(
      element("p", "pref-hint", "Use o atalho para ajustar. Esc fixa os blocos e devolve os comandos ao jogo."),
      buttons,
    );

    stack.append(
      enabledCard,
      shortcutRow,
      controls.hotkeyHint,
      heading,
      preview,
      options,
      previewCard,
      bottom,
      controls.status,
    );
    host.classList.add("kilu-overlay-settings");
    host.replaceChildren(stack);
    return controls;
  };

  const setStatus = (text) => {
    if (panel !== null) {
      panel.status.textContent = text;
    }
  };

  const configure = (patch) => {
    if (lastState === null || configuring) {
      return;
    }
    configuring = true;
    overlay({ action: "configure", config: { ...lastState.config, ...patch } })
      .then(
        (state) => {
          accept(state);
          setStatus("");
        },
        (error) => setStatus(errorText(error)),
      )
      .finally(() => {
        configuring = false;
        refresh();
      });
  };

  const stopRecording = () => {
    recording = false;
    refresh();
  };

  const attachHandlers = (controls) => {
    const mine = () => panel === controls;
    controls.edit.addEventListener("click", () => {
      if (!mine()) {
        return;
      }
      preferences()?.close();
      const modal = document.getElementById("preferencesModal");
      if (modal !== null && modal.classList.contains("hidden")) {
        overlay({ action: "edit" }).then(accept, (error) => setStatus(errorText(error)));
      }
    });
    controls.reset.addEventListener("click", () => {
      if (!mine()) {
        return;
      }
      overlay({ action: "reset-positions" }).then(
        (state) => {
          accept(state);
          setStatus("");
        },
        (error) => setStatus(errorText(error)),
      );
    });
    for (const name of ["enabled", "roster", "names", "preview"]) {
      controls[name].addEventListener("change", () => {
        if (mine()) {
          configure({ [name]: controls[name].checked });
        }
      });
    }
    controls.selected.addEventListener("change", () => {
      if (mine()) {
        configure({ selected: String(controls.selected.value) });
      }
    });
    for (const name of ["avatarSize", "maxPeople", "opacity"]) {
      controls[name].addEventListener("change", () => {
        if (mine()) {
          configure({ [name]: Number(controls[name].value) });
        }
      });
    }
    controls.shortcut.addEventListener("click", () => {
      if (!mine()) {
        return;
      }
      recording = true;
      controls.shortcut.textContent = RECORDING;
      controls.shortcut.focus();
    });
    controls.shortcut.addEventListener("keydown", (event) => {
      if (!recording || !mine()) {
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") {
        stopRecording();
        return;
      }
      const key = keyOfCode(event.code);
      const modifiers = (event.altKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.shiftKey ? 4 : 0);
      if (key !== 0 && (modifiers & 3) !== 0) {
        recording = false;
        configure({ key, modifiers });
        refresh();
      }
    });
    controls.shortcut.addEventListener("blur", () => {
      if (recording && mine()) {
        stopRecording();
      }
    });
  };

  const samplePerson = (person, config) => {
    const row = element("div", "kilu-overlay-person");
    row.style.opacity = String(Math.min(Number(config.opacity), OPACITY_LIMIT) / 255);
    const face = element("div", "kilu-overlay-avatar");
    const initial = element('span', '', cutPoints(person.name, 1) || '?');
    initial.style.gridArea = "1 / 1";
    face.append(initial);
    const address = loadableAddress(person.avatar);
    if (person.avatar !== "" && address !== null) {
      const image = element("img");
      image.alt = "";
      image.style.gridArea = "1 / 1";
      image.style.width = "100%";
      image.style.height = "100%";
      image.style.objectFit = "cover";
      image.addEventListener("error", () => image.remove(), { once: true });
      image.src = address;
      face.append(image);
    }
    row.append(face);
    if (config.names === true || person.screen || person.watching) {
      const pill = element("span", "kilu-overlay-pill");
      if (config.names === true) {
        pill.append(element("span", "", person.name));
      }
      if (person.screen) {
        pill.append(icon(MONITOR_PATH, "screen"));
      }
      if (person.watching) {
        pill.append(icon(EYE_PATH, ""));
      }
      row.append(pill);
    }
    return row;
  };

  const drawSample = (config) => {
    const sample = panel.sample;
    sample.replaceChildren();
    sample.style.setProperty("--overlay-avatar", asText(config.avatarSize) + "px");
    // The room's first people, each name cut to the overlay's limit and read no further than that.
    const count = Math.min(Number(config.maxPeople), 3);
    const listed = asList(asRecord(room).people);
    const people =
      listed.length > 0
        ? listed.slice(0, count).map((person) => {
            const entry = asRecord(person);
            return {
              name: cutPoints(entry.name, NAME_POINTS),
              avatar: asText(entry.avatar),
              screen: Boolean(entry.screen),
              watching: Boolean(entry.watching),
            };
          })
        : SAMPLE_PEOPLE.slice(0, count);
    for (const person of people) {
      sample.append(samplePerson(person, config));
    }
    sample.classList.toggle("is-disabled", config.enabled !== true || config.roster !== true);
  };

  const refresh = () => {
    if (panel === null || settingsElement === null || !settingsElement.isConnected || lastState === null) {
      return;
    }
    const config = lastState.config;
    const opacity = Math.min(Number(config.opacity), OPACITY_LIMIT);
    for (const name of ["enabled", "roster", "names", "preview"]) {
      panel[name].checked = config[name] === true;
      panel[name].setAttribute("aria-checked", String(config[name] === true));
    }
    panel.avatarSize.value = asText(config.avatarSize);
    panel.maxPeople.value = asText(config.maxPeople);
    panel.opacity.value = String(opacity);
    if (!recording) {
      panel.shortcut.textContent = shortcutText(config);
    }
    const sources = asList(lastState.sources);
    const sourcesText = JSON.stringify(sources);
    if (sourcesText !== shownSources) {
      shownSources = sourcesText;
      const options = sources.map((source) => {
        const option = element("option", "", asText(asRecord(source).name));
        option.value = asText(asRecord(source).id);
        return option;
      });
      if (options.length === 0) {
        const none = element("option", "", NO_SOURCE);
        none.value = "";
        options.push(none);
      }
      panel.selected.replaceChildren(...options);
    }
    panel.selected.value = asText(config.selected);
    panel.selected.disabled = panel.selected.options[0]?.value === "" || config.enabled !== true;
    panel.edit.disabled = config.enabled !== true;
    panel.hotkeyHint.hidden = lastState.hotkeyReady === true || config.enabled !== true;
    panel.opacityValue.textContent = Math.round((opacity / 255) * 100) + "%";
    drawSample(config);
  };

  const mountSettings = (host) => {
    if (!(host instanceof Element)) {
      return;
    }
    if (host !== settingsElement || host.querySelector("[data-overlay-enabled]") === null) {
      settingsElement = host;
      shownSources = null;
      recording = false;
      panel = buildPanel(host);
      attachHandlers(panel);
    }
    refresh();
    overlay({ action: "read" }).then(accept, (error) => setStatus(errorText(error)));
  };

  Object.defineProperty(window, "kiluDesktopOverlay", {
    value: Object.freeze({
      room: setRoom,
      frame,
      open: () => {
        preferences()?.open("game-overlay");
      },
      mountSettings,
      watching,
    }),
    writable: false,
    configurable: false,
  });

  window.addEventListener("kilu:overlay", (event) => accept(event.detail));
  overlay({ action: "read" }).then(accept, ignore);
})();

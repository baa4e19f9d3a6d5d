// The source picker's page: lists the screens and windows the program offers, draws thumbnails as
// cards come into view, edits the applications whose audio stays out and answers the open pick.
(() => {
  "use strict";
  const invoke = window.__KILU_IPC__?.invoke;
  const call = (command, args) => {
    try {
      return Promise.resolve(args === undefined ? invoke(command) : invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  const MAX_IN_FLIGHT = 2;
  const CACHE_LIMIT = 80;
  const IMAGE_LIMIT = 250000;
  const IMAGE_TEXT = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/;
  const THEME_KEYS = ["background", "surface", "text", "muted", "line", "accent"];
  const SVG_NS = "http://www.w3.org/2000/svg";

  const $ = (id) => document.getElementById(id);
  const list = $("sources");
  const audioBox = $("audio");
  const soundOptions = $("soundOptions");
  const apps = $("apps");
  const excludedCount = $("excludedCount");
  const audioHint = $("audioHint");
  const statusLine = $("status");
  const selection = $("selection");
  const share = $("share");
  const kindButtons = Array.from(document.querySelectorAll(".kind"));

  let listing = [];
  let kindShown = "monitor";
  let selectedId = "";
  let starting = false;
  let audioApps = [];
  let renderEpoch = 0;
  let inFlight = 0;
  let queue = [];
  const cache = new Map();
  let requested = new Set();
  let observer = null;

  const acceptedImage = (text) => typeof text === "string" && text.length <= IMAGE_LIMIT && IMAGE_TEXT.test(text);
  const showStatus = (text) => {
    statusLine.textContent = text;
  };

  const options = window.KILU_CAPTURE_OPTIONS;
  const hasOptions = options !== null && typeof options === "object";
  audioBox.checked = !(hasOptions && options.audio === false);
  const theme = hasOptions ? options.theme : undefined;
  if (theme !== null && typeof theme === "object") {
    const rootStyle = document.documentElement.style;
    for (const key of THEME_KEYS) {
      const value = theme[key];
      if (typeof value === "string" && value.length < 120 && CSS.supports("color", value)) {
        rootStyle.setProperty("--" + key, value);
      }
    }
    document.documentElement.setAttribute("data-theme", theme.id === "frutiger-aero" ? "frutiger-aero" : "");
    rootStyle.colorScheme = theme.tone === "light" ? "light" : "dark";
  }

  const outline = (kind) => {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 40 30");
    svg.setAttribute("class", "source-outline");
    svg.setAttribute("aria-hidden", "true");
    const frame = document.createElementNS(SVG_NS, "rect");
    frame.setAttribute("x", "2");
    frame.setAttribute("y", "2");
    frame.setAttribute("width", "36");
    frame.setAttribute("height", kind === "monitor" ? "22" : "26");
    frame.setAttribute("rx", "3");
    frame.setAttribute("fill", "none");
    frame.setAttribute("stroke", "currentColor");
    frame.setAttribute("stroke-width", "2");
    svg.append(frame);
    const line = document.createElementNS(SVG_NS, "path");
    line.setAttribute("d", kind === "monitor" ? "M14 28h12" : "M2 8h36");
    line.setAttribute("stroke", "currentColor");
    line.setAttribute("stroke-width", "2");
    svg.append(line);
    return svg;
  };

  const cardInPage = (card) => card.isConnected && list.contains(card);

  const drawPreview = (card, image) => {
    const visual = card.querySelector(".source-visual");
    visual.querySelector(".source-preview")?.remove();
    const img = document.createElement("img");
    img.className = "source-preview";
    img.alt = "";
    img.src = image;
    visual.append(img);
  };

  const runQueue = () => {
    while (inFlight < MAX_IN_FLIGHT && queue.length > 0) {
      const entry = queue.shift();
      if (entry.epoch !== renderEpoch || !cardInPage(entry.card)) {
        continue;
      }
      inFlight += 1;
      requested.add(entry.id);
      call("desktop_media_thumbnail", { source: entry.id })
        .then((image) => {
          if (!acceptedImage(image)) {
            return;
          }
          cache.delete(entry.id);
          cache.set(entry.id, image);
          while (cache.size > CACHE_LIMIT) {
            cache.delete(cache.keys().next().value);
          }
          if (entry.epoch === renderEpoch && cardInPage(entry.card)) {
            drawPreview(entry.card, image);
          }
        })
        .catch(() => {})
        .finally(() => {
          inFlight -= 1;
          runQueue();
        });
    }
  };

  const updateSelection = () => {
    let chosen = null;
    for (const card of list.querySelectorAll(".source")) {
      card.setAttribute("aria-pressed", String(card.dataset.id === selectedId));
    }
    if (selectedId) {
      chosen = listing.find((source) => source.id === selectedId) ?? null;
    }
    if (chosen) {
      selection.textContent = chosen.name;
      selection.title = chosen.name;
    } else {
      selection.textContent = "Escolha " + (kindShown === "monitor" ? "uma tela" : "uma janela");
      selection.title = "";
    }
    share.disabled = !selectedId || starting;
  };

  const render = () => {
    observer?.disconnect();
    renderEpoch += 1;
    queue = [];
    list.replaceChildren();
    list.scrollTop = 0;
    const epoch = renderEpoch;
    observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) {
            continue;
          }
          observer.unobserve(entry.target);
          const id = entry.target.dataset.id;
          if (!requested.has(id) && !cache.has(id)) {
            queue.push({ id, card: entry.target, epoch });
          }
        }
        runQueue();
      },
      { root: list, rootMargin: "40px 0px" },
    );
    let added = 0;
    for (const source of listing) {
      if (source.kind !== kindShown) {
        continue;
      }
      const card = document.createElement("button");
      card.type = "button";
      card.className = "source";
      card.dataset.id = source.id;
      card.setAttribute("aria-pressed", String(source.id === selectedId));
      card.title = source.application ? source.name + "\n" + source.application : source.name;
      const visual = document.createElement("span");
      visual.className = "source-visual";
      if (acceptedImage(source.icon)) {
        const icon = document.createElement("img");
        icon.className = "source-app-icon";
        icon.alt = "";
        icon.src = source.icon;
        visual.append(icon);
      } else {
        visual.append(outline(source.kind));
      }
      const name = document.createElement("span");
      name.className = "source-name";
      name.textContent = source.name;
      const application = document.createElement("span");
      application.className = "source-app";
      application.textContent = source.application;
      card.append(visual, name, application);
      card.addEventListener("click", () => {
        selectedId = source.id;
        updateSelection();
      });
      list.append(card);
      added += 1;
      const image = cache.get(source.id);
      if (image !== undefined) {
        drawPreview(card, image);
      } else {
        observer.observe(card);
      }
    }
    if (added === 0) {
      const hint = document.createElement("p");
      hint.className = "hint";
      hint.textContent = "Nenhuma janela disponível.";
      list.append(hint);
    }
    updateSelection();
    soundOptions.hidden = kindShown !== "monitor";
    audioHint.textContent =
      kindShown === "monitor"
        ? "O áudio do Discord fica de fora."
        : "Somente o áudio do aplicativo desta janela será transmitido.";
  };

  const loadSources = () =>
    call("desktop_media_sources").then(
      (sources) => {
        listing = Array.isArray(sources) ? sources.filter((source) => source !== null && typeof source === "object") : [];
        listing = listing.map((source) => ({
          id: String(source.id),
          name: String(source.name),
          kind: source.kind === "window" ? "window" : "monitor",
          application: typeof source.application === "string" ? source.application : "",
          icon: source.icon,
        }));
        selectedId = "";
        cache.clear();
        requested = new Set();
        render();
      },
      () => showStatus("Não foi possível buscar as janelas. Tente atualizar."),
    );

  const updateCount = () => {
    const count = audioApps.filter((app) => app.excluded && !app.automatic).length;
    excludedCount.textContent = count > 0 ? "+" + count : "";
  };

  const loadAudioApps = () =>
    call("desktop_media_audio_apps").then(
      (list) => {
        audioApps = (Array.isArray(list) ? list : [])
          .filter((app) => app !== null && typeof app === "object")
          .map((app) => ({ id: String(app.id), name: String(app.name), excluded: app.excluded === true, automatic: app.automatic === true }));
        const rows = audioApps.map((app) => {
          const row = document.createElement("label");
          row.className = "app";
          row.title = app.name;
          const box = document.createElement("input");
          box.type = "checkbox";
          box.checked = app.excluded;
          box.disabled = app.automatic;
          const name = document.createElement("span");
          name.className = "app-name";
          name.textContent = app.name;
          row.append(box, name);
          if (app.automatic) {
            const note = document.createElement("span");
            note.className = "app-note";
            note.textContent = "Automático";
            row.append(note);
          }
          box.addEventListener("change", () => {
            const before = !box.checked;
            app.excluded = box.checked;
            const ids = audioApps.filter((entry) => entry.excluded && !entry.automatic).map((entry) => entry.id);
            call("desktop_media_audio_exclude", { applications: ids }).then(updateCount, () => {
              app.excluded = before;
              box.checked = before;
              showStatus("Não foi possível salvar esta preferência.");
            });
          });
          return row;
        });
        apps.replaceChildren(...rows);
        updateCount();
      },
      () => showStatus("Não foi possível consultar o áudio."),
    );

  const cancel = () => {
    if (!starting) {
      call("desktop_media_select", { source: "cancel", audio: false }).catch(() => {});
    }
  };

  for (const button of kindButtons) {
    button.addEventListener("click", () => {
      kindShown = button.dataset.kind === "window" ? "window" : "monitor";
      selectedId = "";
      for (const other of kindButtons) {
        other.setAttribute("aria-pressed", String(other === button));
      }
      render();
    });
  }
  $("close").addEventListener("click", cancel);
  $("cancel").addEventListener("click", cancel);
  window.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      cancel();
    }
  });
  share.addEventListener("click", () => {
    if (!selectedId || starting) {
      return;
    }
    starting = true;
    updateSelection();
    share.textContent = "Iniciando…";
    call("desktop_media_select", { source: selectedId, audio: audioBox.checked }).catch(() => {
      starting = false;
      share.textContent = "Compartilhar";
      showStatus("Não foi possível iniciar. Escolha a janela novamente.");
      updateSelection();
    });
  });
  $("titleBlock").addEventListener("mousedown", (event) => {
    if (event.button === 0) {
      call("desktop_media_picker_window", { action: "drag" }).catch(() => {});
    }
  });

  if (typeof invoke !== "function") {
    showStatus("Abra este seletor pelo aplicativo KILU Vazaz.");
    return;
  }
  $("refresh").addEventListener("click", () => {
    loadSources();
  });
  soundOptions.addEventListener("toggle", () => {
    if (soundOptions.open) {
      loadAudioApps();
    }
  });
  loadSources();
  loadAudioApps();
})();

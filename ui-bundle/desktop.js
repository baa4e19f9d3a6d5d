(() => {
  "use strict";
  const invoke = window.__KILU_IPC__?.invoke;
  if (typeof invoke !== "function" || Object.prototype.hasOwnProperty.call(window, "kiluDesktop")) {
    return;
  }

  const VERSION = typeof KILU_DESKTOP_VERSION === "string" ? KILU_DESKTOP_VERSION : "0.1.0";
  const CHECK_INTERVAL_MS = 300000;
  const REMINDER_INTERVAL_MS = 1800000;
  const REMINDER_SHOWN_MS = 8000;
  const FOCUS_CHECK_GAP_MS = 60000;
  const ONLINE_CHECK_GAP_MS = 10000;
  const REMINDER_KEY = "kilu_desktop_update_reminder";
  const ERROR_TITLE =
    "Não foi possível concluir. Sua versão atual foi preservada. Clique para tentar novamente.";
  const STAGE_TEXTS = new Map([
    ["verifying", "Verificando o arquivo…"],
    ["preparing", "Preparando a atualização…"],
    ["restarting", "Reiniciando o KILU…"],
  ]);
  const HANDED_OFF_PATH = /^\/(termos|privacidade|reembolso|ajuda|downloads)(\/|$)/;
  const SVG_NS = "http://www.w3.org/2000/svg";

  // The invoke function is called detached; a synchronous throw becomes a rejection.
  const call = (command, args) => {
    try {
      return Promise.resolve(args === undefined ? invoke(command) : invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  const report = (error) => {
    const text =
      error !== null && typeof error === "object" && "message" in error
        ? String(error.message)
        : String(error);
    document.dispatchEvent(new CustomEvent("kilu:zorv-message", { detail: { text, kind: "error" } }));
  };

  // The service's web origin, where the help page lives also when the bridge runs on the local
  // offline page. The asset bundler writes this build's origin in place of the literal.
  const SERVICE_ORIGIN = "__KILU_SERVICE_ORIGIN__";

  let root = null;
  let titlebar = null;
  let updateButton = null;
  let updateStatus = null;
  let maximizeButton = null;
  let knownUpdate = null;
  let runningCheck = null;
  let installing = false;
  let lastCheckStart = Date.now();
  let showButton = false;
  let startup = true;
  let statusText = "";
  let phase = "idle";
  let reminderTimer = null;
  let remindedVersion = "";
  let remindedAt = 0;

  let resolveStartup;
  const startupReady = new Promise((resolve) => {
    resolveStartup = resolve;
  });

  const openWeb = (url) => call("desktop_open_web", { url });

  Object.defineProperty(window, "kiluDesktop", {
    value: Object.freeze({
      version: VERSION,
      platform: "linux",
      openWeb,
      hardware: () => call("desktop_hardware"),
      checkUpdates: () => check(true),
      startupReady,
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });

  const setRootFlag = (name, on) => {
    document.documentElement?.toggleAttribute(name, on);
  };

  const inRoom = () => {
    const room = document.getElementById("room");
    return room !== null && room.getClientRects().length > 0;
  };

  // ---- update user interface ----

  const render = () => {
    if (titlebar === null) {
      return;
    }
    const busy = installing || runningCheck !== null;
    titlebar.setAttribute("data-update-phase", phase);
    updateButton.hidden = !(knownUpdate !== null || installing || showButton);
    updateButton.disabled = busy;
    const title =
      phase === "error"
        ? ERROR_TITLE
        : knownUpdate !== null
          ? "Atualizar para " + knownUpdate.version
          : statusText;
    updateButton.title = title;
    updateButton.setAttribute("aria-label", statusText || title);
    updateButton.setAttribute("aria-busy", busy ? "true" : "false");
    updateStatus.textContent = statusText || "Atualizar";
    updateStatus.title = statusText;
  };

  const setPhase = (next, text) => {
    phase = next;
    statusText = text;
    render();
  };

  const collapseReminder = () => {
    clearTimeout(reminderTimer);
    reminderTimer = null;
    if (phase === "available") {
      statusText = "Atualizar";
      render();
    }
  };

  const recordReminder = () => {
    if (knownUpdate === null) {
      return;
    }
    remindedVersion = String(knownUpdate.version);
    remindedAt = Date.now();
    try {
      localStorage.setItem(
        REMINDER_KEY,
        JSON.stringify({ version: remindedVersion, at: remindedAt }),
      );
    } catch {
      // A page without storage simply reminds again.
    }
  };

  const remind = () => {
    if (
      startup ||
      knownUpdate === null ||
      phase !== "available" ||
      installing ||
      document.hidden ||
      document.fullscreenElement ||
      document.querySelector("dialog[open], #preferencesModal:not(.hidden)") !== null ||
      inRoom()
    ) {
      return;
    }
    const now = Date.now();
    try {
      const stored = JSON.parse(localStorage.getItem(REMINDER_KEY));
      if (
        stored !== null &&
        typeof stored === "object" &&
        stored.version === knownUpdate.version &&
        typeof stored.at === "number" &&
        Number.isFinite(stored.at) &&
        stored.at <= now
      ) {
        remindedVersion = stored.version;
        remindedAt = stored.at;
      }
    } catch {
      // An unreadable record is ignored.
    }
    if (remindedVersion === knownUpdate.version && now - remindedAt < REMINDER_INTERVAL_MS) {
      return;
    }
    setPhase("available", "Versão " + knownUpdate.version + " disponível");
    recordReminder();
    clearTimeout(reminderTimer);
    reminderTimer = setTimeout(collapseReminder, REMINDER_SHOWN_MS);
  };

  function check(manual) {
    if (installing) {
      return undefined;
    }
    if (runningCheck !== null) {
      return runningCheck;
    }
    if (manual) {
      collapseReminder();
      showButton = true;
    }
    lastCheckStart = Date.now();
    if (manual || knownUpdate === null) {
      setPhase("checking", "Conferindo atualizações…");
    }
    const previousVersion = knownUpdate === null ? null : knownUpdate.version;
    runningCheck = call("desktop_update_check")
      .then(
        (result) => {
          knownUpdate = result !== null && typeof result === "object" && result.available === true
            ? result
            : null;
          const keepPhase =
            !manual &&
            knownUpdate !== null &&
            knownUpdate.version === previousVersion &&
            (phase === "error" || phase === "blocked");
          if (!keepPhase) {
            if (knownUpdate !== null) {
              setPhase("available", "Atualizar");
            } else if (result !== null && typeof result === "object" && result.published === false) {
              setPhase("current", "Sem atualizações publicadas");
            } else {
              setPhase("current", "Versão " + VERSION + " atualizada");
            }
          }
          if (knownUpdate === null) {
            collapseReminder();
          } else if (manual) {
            recordReminder();
          } else {
            remind();
          }
        },
        () => {
          if (manual || knownUpdate === null) {
            setPhase("error", "Falha ao conferir. Tentar de novo");
          }
        },
      )
      .finally(() => {
        runningCheck = null;
        render();
      });
    render();
    return runningCheck;
  }

  const automaticCheckAttempt = () => {
    if (!startup && !document.hidden && !installing && runningCheck === null) {
      check(false);
    }
  };

  const focusRule = () => {
    if (!document.hidden && Date.now() - lastCheckStart >= FOCUS_CHECK_GAP_MS) {
      automaticCheckAttempt();
    }
  };

  // Resolves true when the install call succeeded (the program is about to exit).
  const install = () => {
    if (installing || runningCheck !== null || knownUpdate === null) {
      return Promise.resolve(false);
    }
    if (inRoom()) {
      clearTimeout(reminderTimer);
      reminderTimer = null;
      setPhase("blocked", "Saia da sala para atualizar");
      return Promise.resolve(false);
    }
    collapseReminder();
    installing = true;
    setPhase("downloading", "Iniciando download…");
    return call("desktop_update_install").then(
      () => {
        setPhase("restarting", "Reiniciando o KILU…");
        return true;
      },
      () => {
        installing = false;
        setPhase("error", "Falha ao atualizar. Tentar de novo");
        return false;
      },
    );
  };

  const onProgress = (event) => {
    if (!installing) {
      return;
    }
    const detail = event.detail;
    if (detail === null || typeof detail !== "object") {
      return;
    }
    if (detail.stage === "downloading") {
      const { total, received } = detail;
      if (
        typeof total === "number" &&
        typeof received === "number" &&
        Number.isFinite(total) &&
        total > 0 &&
        Number.isFinite(received) &&
        received >= 0 &&
        received <= total
      ) {
        setPhase("downloading", "Baixando… " + Math.floor((received * 100) / total) + "%");
      }
    } else if (STAGE_TEXTS.has(detail.stage)) {
      setPhase(detail.stage, STAGE_TEXTS.get(detail.stage));
    }
  };

  const startupPhase = async () => {
    root.setAttribute("data-native-startup-update", "");
    showButton = true;
    let installed = false;
    try {
      await check(false);
      if (knownUpdate !== null && knownUpdate.recovered === true) {
        setPhase("error", "Versão anterior restaurada. Tentar de novo");
      } else if (knownUpdate !== null) {
        installed = await install();
      }
    } catch {
      // Any failure ends the start-up phase below.
    }
    if (installed) {
      return;
    }
    startup = false;
    showButton = knownUpdate !== null;
    root.removeAttribute("data-native-startup-update");
    render();
    resolveStartup();
  };

  // ---- window state, links and backdrop ----

  const applyWindowState = (state) => {
    if (state === null || typeof state !== "object") {
      return;
    }
    setRootFlag("data-native-maximized", state.maximized === true);
    setRootFlag("data-native-inactive", state.focused === false);
    if (maximizeButton !== null) {
      const label = state.maximized === true ? "Restaurar" : "Maximizar";
      maximizeButton.title = label;
      maximizeButton.setAttribute("aria-label", label);
    }
  };

  const handOffLinks = (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target === null) {
      return;
    }
    const link = target.closest("a[href]");
    if (link !== null) {
      let url;
      try {
        url = new URL(link.getAttribute("href"), location.href);
      } catch {
        return;
      }
      if (
        url.origin === location.origin &&
        (HANDED_OFF_PATH.test(url.pathname) || url.pathname.startsWith("/documentos/"))
      ) {
        event.preventDefault();
        event.stopImmediatePropagation();
        openWeb(url.href).catch(report);
      }
      return;
    }
    const support = target.closest("[data-open-support], [data-support-purchase]");
    if (support !== null && support.disabled !== true && !support.hasAttribute("disabled")) {
      event.preventDefault();
      event.stopImmediatePropagation();
      openWeb(location.origin + "/ajuda").catch(report);
    }
  };

  let materialCalls = 0;
  const applyBackdrop = () => {
    materialCalls += 1;
    const mine = materialCalls;
    const aero = root.getAttribute("data-theme") === "frutiger-aero";
    root.removeAttribute("data-native-glass");
    call("desktop_material", { aero }).then(
      (answer) => {
        if (materialCalls === mine) {
          root.toggleAttribute("data-native-glass", aero && answer === true);
        }
      },
      () => {},
    );
  };

  // ---- the title bar ----

  const svgIcon = (...shapes) => {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    for (const [tag, attributes] of shapes) {
      const shape = document.createElementNS(SVG_NS, tag);
      for (const [name, value] of Object.entries(attributes)) {
        shape.setAttribute(name, value);
      }
      svg.append(shape);
    }
    return svg;
  };

  const titleButton = (action, label, extraClass, ...content) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = extraClass ? "kilu-native-button " + extraClass : "kilu-native-button";
    button.setAttribute("data-native-action", action);
    button.title = label;
    button.setAttribute("aria-label", label);
    button.append(...content);
    return button;
  };

  // A question mark cut out of a filled circle, drawn on a 960-unit grid (y from -960 to 0).
  const HELP_PATH =
    "M80-480a400 400 0 1 0 800 0a400 400 0 1 0-800 0Z" +
    "M330-590a150 150 0 1 1 264.9 96.4L515-440v60h-70v-80l96.3-78.6A80 80 0 1 0 400-590Z" +
    "M435-290a45 45 0 1 0 90 0a45 45 0 1 0-90 0Z";

  const buildTitlebar = () => {
    const header = document.createElement("header");
    header.id = "kiluNativeTitlebar";
    header.setAttribute("aria-label", "Janela do KILU Vazaz");
    header.setAttribute("popover", "manual");

    const drag = document.createElement("div");
    drag.className = "kilu-native-drag";
    const controls = document.createElement("div");
    controls.className = "kilu-native-controls";

    maximizeButton = titleButton(
      "maximize",
      "Maximizar",
      "",
      svgIcon(["rect", { x: "5", y: "5", width: "14", height: "14", rx: "1" }]),
      svgIcon(["path", { d: "M8 5h11v11M5 8h11v11H5z" }]),
    );
    maximizeButton.children[0].setAttribute("data-maximize", "");
    maximizeButton.children[1].setAttribute("data-restore", "");
    controls.append(
      titleButton("minimize", "Minimizar", "", svgIcon(["path", { d: "M5 12h14" }])),
      maximizeButton,
      titleButton("close", "Fechar", "", svgIcon(["path", { d: "m6 6 12 12M18 6 6 18" }])),
    );

    const helpIcon = svgIcon([
      "g",
      { transform: "translate(0 24) scale(.025)" },
    ]);
    const helpShape = document.createElementNS(SVG_NS, "path");
    helpShape.setAttribute("d", HELP_PATH);
    helpShape.setAttribute("fill-rule", "evenodd");
    helpIcon.firstChild.append(helpShape);
    controls.prepend(titleButton("help", "Ajuda", "kilu-native-help-button", helpIcon));

    updateStatus = document.createElement("span");
    updateStatus.className = "kilu-native-update-status";
    updateStatus.setAttribute("role", "status");
    updateStatus.setAttribute("aria-live", "polite");
    updateStatus.setAttribute("aria-atomic", "true");
    updateStatus.textContent = "Atualizar";
    updateButton = titleButton(
      "update",
      "Atualização disponível",
      "kilu-native-update-button",
      svgIcon(["path", { d: "M12 18V4m-5 5 5-5 5 5M5 20h14" }]),
      updateStatus,
    );
    updateButton.hidden = true;
    controls.prepend(updateButton);

    header.append(drag, controls);

    header.addEventListener("click", (event) => {
      const source = event.target instanceof Element ? event.target.closest("[data-native-action]") : null;
      if (source === null || !header.contains(source)) {
        return;
      }
      const action = source.getAttribute("data-native-action");
      if (action === "update") {
        if (knownUpdate !== null) {
          install();
        } else {
          check(true);
        }
      } else if (action === "help") {
        openWeb(SERVICE_ORIGIN + "/ajuda").catch(report);
      } else {
        call("desktop_window", { action }).catch(report);
      }
    });
    drag.addEventListener("mousedown", (event) => {
      if (event.button === 0 && event.detail === 1) {
        event.preventDefault();
        call("desktop_window", { action: "drag" }).catch(report);
      }
    });
    drag.addEventListener("dblclick", (event) => {
      if (event.button === 0) {
        call("desktop_window", { action: "maximize" }).catch(report);
      }
    });
    return header;
  };

  // Engines without the popover API keep the title bar as an ordinary fixed element; moved into
  // a modal dialog it is drawn in the top layer with it.
  const popoverOpen = (element) => {
    try {
      return element.matches(":popover-open");
    } catch {
      return false;
    }
  };

  // Engines without the :modal selector (the program's webview among them) cannot tell a modal
  // dialog from one opened with show(): there the dialogs that showModal opened carry the mark
  // data-native-modal while they stay open, and the style sheet places them like modal ones.
  const hasModalSelector = (() => {
    try {
      document.querySelectorAll("dialog:modal");
      return true;
    } catch {
      return false;
    }
  })();
  if (!hasModalSelector && typeof HTMLDialogElement === "function") {
    const showModal = HTMLDialogElement.prototype.showModal;
    HTMLDialogElement.prototype.showModal = function () {
      showModal.call(this);
      this.setAttribute("data-native-modal", "");
    };
  }

  const modalDialogs = () => {
    if (hasModalSelector) {
      return document.querySelectorAll("dialog:modal");
    }
    return [...document.querySelectorAll("dialog[data-native-modal]")].filter((dialog) => {
      if (!dialog.open) {
        dialog.removeAttribute("data-native-modal");
      }
      return dialog.open;
    });
  };

  // Keeps the title bar in the top layer above the newest modal dialog, so it stays clickable.
  const raise = () => {
    const dialogs = modalDialogs();
    const host = dialogs.length > 0 ? dialogs[dialogs.length - 1] : document.body;
    if (host === null) {
      return;
    }
    if (host instanceof HTMLDialogElement) {
      collapseReminder();
    }
    if (titlebar.parentElement !== host) {
      if (popoverOpen(titlebar)) {
        titlebar.hidePopover();
      }
      host.append(titlebar);
    }
    if (titlebar.inert) {
      titlebar.inert = false;
    }
    if (!popoverOpen(titlebar) && typeof titlebar.showPopover === "function") {
      try {
        titlebar.showPopover();
      } catch {
        // Not connected: it stays an ordinary element until the next raise.
      }
    }
  };

  const touchesTitlebarOrDialog = (node) =>
    node instanceof Element &&
    (node === titlebar ||
      node.contains(titlebar) ||
      node instanceof HTMLDialogElement ||
      node.querySelector("dialog") !== null);

  const mount = () => {
    root = document.documentElement;
    root.setAttribute("data-kilu-desktop", "");

    applyBackdrop();
    new MutationObserver(applyBackdrop).observe(root, {
      attributes: true,
      attributeFilter: ["data-theme"],
    });

    const style = document.createElement("style");
    style.id = "kilu-native-chrome-style";
    style.textContent = typeof KILU_DESKTOP_CSS === "string" ? KILU_DESKTOP_CSS : "";
    document.head.append(style);

    titlebar = buildTitlebar();
    document.body.prepend(titlebar);

    new MutationObserver((records) => {
      const relevant = records.some((record) =>
        record.type === "attributes"
          ? record.target === titlebar || record.target instanceof HTMLDialogElement
          : [...record.addedNodes, ...record.removedNodes].some(touchesTitlebarOrDialog),
      );
      if (relevant) {
        raise();
      }
    }).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["open", "inert"],
    });
    raise();

    call("desktop_state").then(applyWindowState, report);
    render();

    if (location.protocol === "https:") {
      startupPhase();
      setInterval(automaticCheckAttempt, CHECK_INTERVAL_MS);
      window.addEventListener("focus", focusRule);
      document.addEventListener("visibilitychange", focusRule);
      window.addEventListener("online", () => {
        if (Date.now() - lastCheckStart >= ONLINE_CHECK_GAP_MS) {
          automaticCheckAttempt();
        }
      });
    } else {
      startup = false;
      resolveStartup();
    }
  };

  // ---- page-wide listeners, live before and after the mount ----

  window.addEventListener("kilu:desktop-state", (event) => applyWindowState(event.detail));
  document.addEventListener("fullscreenchange", () => {
    collapseReminder();
    setRootFlag("data-native-document-fullscreen", document.fullscreenElement !== null);
  });
  window.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      collapseReminder();
    }
  });
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      collapseReminder();
    }
    setRootFlag("data-native-minimized", document.hidden);
  });
  document.addEventListener("click", handOffLinks, true);
  window.addEventListener("kilu:desktop-update-progress", onProgress);

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mount, { once: true });
  } else {
    mount();
  }
})();

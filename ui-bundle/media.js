// kiluNativeMedia: the web app captures a screen or window through the native engine. `capture`
// opens the native picker and plays the broadcast through a preview connection to the native side;
// `publisher` gives each viewer a peer connection whose media side is the native engine.
(() => {
  "use strict";
  const invoke = window.__KILU_IPC__?.invoke;
  if (typeof invoke !== "function" || Object.prototype.hasOwnProperty.call(window, "kiluNativeMedia")) {
    return;
  }

  const START_TIMEOUT_MS = 12000;
  const CANDIDATE_QUEUE_LIMIT = 128;
  const CANCELLED = "Seleção cancelada";
  const NO_TRACK = "A captura não iniciou. Tente novamente.";
  const NO_FRAME = "Não foi recebido vídeo da captura.";
  const CLOSED = "Conexão encerrada";
  const PROBE_STYLE =
    "position:fixed;right:0;bottom:0;width:1px;height:1px;opacity:.01;pointer-events:none;z-index:2147483640";

  const call = (command, args) => {
    try {
      return Promise.resolve(args === undefined ? invoke(command) : invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const ignore = () => {};
  // Native rejections carry the sentence itself; the web app gets an Error of it.
  const asError = (value) => (value instanceof Error || value instanceof DOMException ? value : new Error(String(value)));
  const callOrThrow = (command, args) =>
    call(command, args).catch((value) => {
      throw asError(value);
    });

  const streamSessions = new WeakMap();
  const peers = new Map();
  const startFailures = new Map();
  let current = null;
  let minimised = false;

  class NativePeerConnection {
    constructor(session, configuration, preview = false) {
      this.session = session;
      this.preview = preview;
      this.peer = crypto.randomUUID();
      this.configuration = configuration;
      this.signalingState = "stable";
      this.connectionState = "new";
      this.remoteDescription = null;
      this.localDescription = null;
      this.pending = [];
      this.ready = false;
      this.onicecandidate = null;
      this.onconnectionstatechange = null;
      peers.set(this.peer, this);
    }

    getConfiguration() {
      return this.configuration;
    }

    setConfiguration(configuration) {
      this.configuration = configuration;
    }

    getSenders() {
      return [];
    }

    getTransceivers() {
      return [];
    }

    async getStats() {
      if (this.signalingState === "closed") {
        return new Map();
      }
      const stats = await callOrThrow("desktop_media_stats", { session: this.session, peer: this.peer });
      return new Map(stats !== null && typeof stats === "object" ? Object.entries(stats) : []);
    }

    async setRemoteDescription(description) {
      if (this.signalingState === "closed") {
        throw new Error(CLOSED);
      }
      this.remoteDescription = description;
      this.signalingState = "have-remote-offer";
      this.ready = false;
    }

    async createAnswer() {
      const configuration = this.configuration ?? {};
      const answer = await callOrThrow("desktop_media_answer", {
        session: this.session,
        peer: this.peer,
        sdp: this.remoteDescription?.sdp ?? "",
        iceServers: Array.isArray(configuration.iceServers) ? configuration.iceServers : [],
        preview: this.preview,
      });
      this.ready = true;
      const codec = String(answer?.codec ?? "");
      this._codecSelection = { codec: codec.slice(codec.indexOf("/") + 1), native: true };
      const waiting = this.pending;
      this.pending = [];
      for (const candidate of waiting) {
        await this.addIceCandidate(candidate);
      }
      return answer?.description;
    }

    async setLocalDescription(description) {
      this.localDescription = description;
      this.signalingState = "stable";
    }

    async addIceCandidate(candidate) {
      if (this.signalingState === "closed") {
        return;
      }
      if (!this.ready) {
        if (this.pending.length < CANDIDATE_QUEUE_LIMIT) {
          this.pending.push(candidate);
        }
        return;
      }
      await callOrThrow("desktop_media_candidate", { session: this.session, peer: this.peer, candidate });
    }

    close() {
      if (this.signalingState === "closed") {
        return;
      }
      this.signalingState = "closed";
      this.connectionState = "closed";
      peers.delete(this.peer);
      call("desktop_media_close_peer", { session: this.session, peer: this.peer }).catch(ignore);
    }
  }

  const readTheme = () => {
    const root = document.documentElement;
    const style = getComputedStyle(root);
    const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
    return {
      background: read("--bg", "#101115"),
      surface: read("--panel-solid", "#191b22"),
      text: read("--text", "#f4f4f7"),
      muted: read("--muted", "#a5a9bb"),
      line: read("--stroke", "#2d303b"),
      accent: read("--accent", "#2be08e"),
      id: root.getAttribute("data-theme") ?? "",
      tone: root.getAttribute("data-theme-tone") ?? "dark",
    };
  };

  const zeroDelay = (receiver) => {
    try {
      if ("jitterBufferTarget" in receiver) {
        receiver.jitterBufferTarget = 0;
      } else if ("playoutDelayHint" in receiver) {
        receiver.playoutDelayHint = 0;
      }
    } catch {
      // An engine that refuses the hint plays with its own delay.
    }
  };

  const videoCodecs = () => RTCRtpReceiver.getCapabilities?.("video")?.codecs ?? [];
  const preferCodec = (transceiver, mime) => {
    const all = videoCodecs();
    const wanted = mime.toLowerCase();
    const first = all.filter((codec) => codec.mimeType.toLowerCase() === wanted);
    if (first.length === 0) {
      return false;
    }
    transceiver.setCodecPreferences([...first, ...all.filter((codec) => codec.mimeType.toLowerCase() !== wanted)]);
    return true;
  };

  const flushCandidates = async (capture) => {
    const waiting = capture.candidates;
    capture.candidates = [];
    for (const candidate of waiting) {
      await capture.preview.addIceCandidate(candidate).catch(ignore);
    }
  };

  const negotiate = async (capture, offerOptions) => {
    const offer = await capture.preview.createOffer(offerOptions);
    await capture.preview.setLocalDescription(offer);
    await capture.publisher.setRemoteDescription(capture.preview.localDescription);
    const answer = await capture.publisher.createAnswer();
    await capture.publisher.setLocalDescription(answer);
    await capture.preview.setRemoteDescription(answer);
    await flushCandidates(capture);
  };

  const closeCapture = (capture) => {
    try {
      capture.preview.close();
    } catch {
      // Already closed.
    }
    capture.publisher.close();
  };

  const stopTracks = (stream) => {
    for (const track of stream.getTracks()) {
      track.stop();
    }
  };

  const sendVisibility = () => {
    if (current) {
      const visible = document.visibilityState !== "hidden" && !minimised;
      call("desktop_media_visibility", { session: current.id, visible }).catch(ignore);
    }
  };

  const sameCodec = (capture) =>
    String(capture.publisher._codecSelection?.codec ?? "").toLowerCase() ===
    capture.desiredCodec.slice(capture.desiredCodec.indexOf("/") + 1).toLowerCase();

  const renegotiate = async (capture) => {
    if (capture.renegotiating) {
      return;
    }
    capture.renegotiating = true;
    try {
      while (current === capture && capture.desiredCodec && !sameCodec(capture)) {
        const desired = capture.desiredCodec;
        if (!preferCodec(capture.transceiver, desired)) {
          return;
        }
        await negotiate(capture, { iceRestart: true });
        if (capture.desiredCodec === desired) {
          capture.desiredCodec = "video/" + capture.publisher._codecSelection.codec;
        }
      }
    } finally {
      capture.renegotiating = false;
    }
  };

  const withTimeout = (promise, ms, text) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(text)), ms);
      promise.then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error) => {
          clearTimeout(timer);
          reject(error);
        },
      );
    });

  const waitForVideo = (stream) => {
    if (stream.getVideoTracks().length > 0) {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const seen = (event) => {
        if (event.track?.kind === "video") {
          stream.removeEventListener("addtrack", seen);
          resolve();
        }
      };
      stream.addEventListener("addtrack", seen);
    });
  };

  const waitForFrame = async (stream, failure) => {
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.setAttribute("playsinline", "");
    video.setAttribute("style", PROBE_STYLE);
    video.srcObject = stream;
    (document.body ?? document.documentElement).append(video);
    try {
      const frame = new Promise((resolve, reject) => {
        video.requestVideoFrameCallback(() => resolve());
        video.play().catch(reject);
      });
      await Promise.race([failure, withTimeout(frame, START_TIMEOUT_MS, NO_FRAME)]);
    } finally {
      video.pause();
      video.srcObject = null;
      video.remove();
    }
  };

  const report = async (preview) => {
    if (!window.__KILU_MEDIA_TEST__) {
      return;
    }
    try {
      const stats = await preview.getStats();
      const entries = [];
      stats.forEach((entry) => {
        if (entry.type === "inbound-rtp" || entry.type === "codec") {
          const { type, kind, bytesReceived, framesReceived, framesDecoded, mimeType, codecId } = entry;
          entries.push({ type, kind, bytesReceived, framesReceived, framesDecoded, mimeType, codecId });
        }
      });
      window.__kiluMediaReport = entries;
    } catch {
      window.__kiluMediaReport = [];
    }
  };

  const capture = async (options) => {
    const chosen = { ...(options !== null && typeof options === "object" ? options : {}), theme: readTheme() };
    let pick;
    try {
      pick = await call("desktop_media_pick", { options: chosen });
    } catch (value) {
      if (String(value) === "cancelled") {
        throw new DOMException(CANCELLED, "AbortError");
      }
      throw asError(value);
    }
    const session = pick.session;
    let preview = null;
    let publisher = null;
    const stream = new MediaStream();
    try {
      preview = new RTCPeerConnection({ iceServers: [], bundlePolicy: "max-bundle" });
      publisher = new NativePeerConnection(session, { iceServers: [] }, true);
      streamSessions.set(stream, session);
      let failStart;
      const failure = new Promise((resolve, reject) => {
        failStart = reject;
      });
      failure.catch(ignore);
      startFailures.set(session, failStart);

      const transceiver = preview.addTransceiver("video", { direction: "recvonly" });
      zeroDelay(transceiver.receiver);
      const codecs = Array.isArray(pick.codecs) ? pick.codecs : [];
      if (codecs.includes("video/AV1")) {
        try {
          preferCodec(transceiver, "video/AV1");
        } catch {
          // Keep the browser's order.
        }
      }
      if (pick.hasAudio) {
        zeroDelay(preview.addTransceiver("audio", { direction: "recvonly" }).receiver);
      }
      const entry = {
        id: session,
        stream,
        preview,
        publisher,
        options: chosen,
        transceiver,
        candidates: [],
        desiredCodec: "",
        renegotiating: false,
      };
      preview.ontrack = (event) => {
        zeroDelay(event.receiver);
        if (!stream.getTracks().includes(event.track)) {
          stream.addTrack(event.track);
          // addTrack from script fires no event of its own; the wait for video listens for one.
          stream.dispatchEvent(Object.assign(new Event("addtrack"), { track: event.track }));
        }
      };
      preview.onicecandidate = (event) => {
        if (event.candidate) {
          publisher.addIceCandidate(event.candidate.toJSON()).catch(ignore);
        }
      };
      publisher.onicecandidate = (event) => {
        const candidate = event.candidate?.toJSON?.() ?? event.candidate;
        if (preview.remoteDescription && preview.signalingState === "stable") {
          preview.addIceCandidate(candidate).catch(ignore);
        } else {
          entry.candidates.push(candidate);
        }
      };

      await Promise.race([failure, negotiate(entry)]);
      await Promise.race([failure, withTimeout(waitForVideo(stream), START_TIMEOUT_MS, NO_TRACK)]);
      await waitForFrame(stream, failure);

      startFailures.delete(session);
      const previous = current;
      current = entry;
      if (previous) {
        closeCapture(previous);
        stopTracks(previous.stream);
      }
      sendVisibility();

      for (const track of stream.getVideoTracks()) {
        const stop = track.stop.bind(track);
        track.stop = () => {
          stop();
          if (current === entry) {
            current = null;
            closeCapture(entry);
            call("desktop_media_stop", { session }).catch(ignore);
          }
        };
      }
      return stream;
    } catch (error) {
      if (preview) {
        await report(preview);
      }
      startFailures.delete(session);
      if (preview) {
        closeCapture({ preview, publisher: publisher ?? { close: ignore } });
      }
      stopTracks(stream);
      await call("desktop_media_stop", { session }).catch(ignore);
      throw asError(error);
    }
  };

  window.addEventListener("kilu:native-media", (event) => {
    const detail = event.detail;
    if (detail === null || typeof detail !== "object") {
      return;
    }
    const { session, kind } = detail;
    if ((kind === "error" || kind === "peer-error") && startFailures.has(session)) {
      startFailures.get(session)(new Error(String(detail.message ?? "")));
    }
    const peer = typeof detail.peer === "string" ? peers.get(detail.peer) : undefined;
    if (peer && peer.session === session) {
      if (kind === "candidate") {
        const candidate = detail.candidate;
        peer.onicecandidate?.({ candidate: { ...candidate, toJSON: () => candidate } });
      } else if (kind === "connection") {
        peer.connectionState = detail.state;
        peer.onconnectionstatechange?.({});
      }
    }
    if (current && current.id === session) {
      const capture = current;
      if (kind === "preview-codec") {
        capture.desiredCodec = String(detail.message ?? "");
        renegotiate(capture).catch(ignore);
      } else if (kind === "error" || kind === "audio-error") {
        window.kiluNotify?.show?.(String(detail.message ?? ""), { error: true });
      } else if (kind === "ended") {
        for (const track of capture.stream.getVideoTracks()) {
          track.dispatchEvent(new Event("ended"));
        }
      } else if (kind === "paused" || kind === "resumed") {
        document.dispatchEvent(
          new CustomEvent("kilu:capture-state", { detail: { paused: kind === "paused", message: detail.message } }),
        );
      }
    }
  });

  window.addEventListener("kilu:desktop-state", (event) => {
    minimised = event.detail?.minimized === true;
    if (document.visibilityState === "hidden" || minimised) {
      document.documentElement.setAttribute("data-native-minimized", "");
    } else {
      document.documentElement.removeAttribute("data-native-minimized");
    }
    sendVisibility();
  });
  document.addEventListener("visibilitychange", sendVisibility);
  window.addEventListener("pagehide", () => {
    if (current) {
      const capture = current;
      current = null;
      closeCapture(capture);
      call("desktop_media_stop", { session: capture.id }).catch(ignore);
    }
  });

  const sessionOf = (stream) => streamSessions.get(stream);

  Object.defineProperty(window, "kiluNativeMedia", {
    value: Object.freeze({
      capture,
      owns: (stream) => streamSessions.has(stream),
      info: (stream) =>
        current && current.stream === stream ? { codec: current.publisher._codecSelection?.codec, ...current.options } : null,
      publisher: (stream, configuration) => new NativePeerConnection(sessionOf(stream), configuration, false),
      quality: async (stream, options) => {
        await callOrThrow("desktop_media_quality", { session: sessionOf(stream), options });
        if (current && current.stream === stream && options !== null && typeof options === "object") {
          Object.assign(current.options, options);
        }
      },
      maxFps: 120,
    }),
    writable: false,
    configurable: false,
  });
})();

// A small web app of our own in place of the service, for the broadcast test and scripts/demo. Its
// room page ("/") shares a screen or window through kiluNativeMedia.capture, plays the preview and
// answers every viewer's offer through kiluNativeMedia.publisher; its viewer page ("/viewer") asks
// for the broadcast with a receive-only offer and shows it. The two talk through a relay of this
// server (server-sent events one way, small JSON posts the other).

// What a Chromium viewer of the fixture needs beside the switches that reach the fixture: peer
// connections on loopback with plain addresses, and sound that plays without a click.
export const VIEWER_SWITCHES = [
  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--autoplay-policy=no-user-gesture-required",
];

const RELAY_BODY_LIMIT = 256 * 1024;
const RELAY_QUEUE_LIMIT = 512;

const STYLE = `body{margin:0;background:#15171d;color:#f4f4f7;font:16px sans-serif}main{padding:40px 32px}
button{font:inherit;padding:8px 18px;margin-right:8px;border-radius:6px;border:1px solid #2d303b;background:#2be08e;color:#101115}
video{display:block;margin-top:16px;width:640px;height:360px;background:#000;border:1px solid #2d303b}
#status{margin-top:12px;color:#a5a9bb}`;

// The relay as both pages use it: `send` posts to a peer, `listen` receives this page's messages.
const RELAY_SCRIPT = `
const relaySend = (message) => fetch("/relay/send", { method: "POST", headers: { "content-type": "application/json" },
  body: JSON.stringify(message) }).catch(() => {});
const relayListen = (peer, onMessage, onOpen) => {
  const events = new EventSource("/relay/events?peer=" + encodeURIComponent(peer));
  events.onmessage = (event) => onMessage(JSON.parse(event.data));
  events.onopen = () => onOpen?.();
  return events;
};`;

const APP_PAGE = `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8"><title>Sala de demonstração</title>
<style>${STYLE}</style></head><body><main><h1>Sala de demonstração</h1>
<button id="share">Compartilhar tela</button><button id="stop" disabled>Parar</button>
<video id="preview" autoplay muted playsinline></video><p id="status">Nada compartilhado.</p></main>
<script>${RELAY_SCRIPT}
const preview = document.getElementById("preview");
const statusLine = document.getElementById("status");
const viewers = new Set();
const peers = new Map();
let stream = null;
const show = (text) => { statusLine.textContent = text; };
const live = () => { for (const viewer of viewers) relaySend({ to: viewer, from: "app", type: "live" }); };

async function share(options = { resolution: 720, fps: 30, bitrate: 2500000, audio: true }) {
  show("Escolha o que compartilhar…");
  try {
    stream = await kiluNativeMedia.capture(options);
  } catch (error) {
    show(error.message);
    throw error;
  }
  preview.srcObject = stream;
  preview.play().catch(() => {});
  // The native side ended the broadcast (the window closed, an error): the tracks are stopped.
  stream.getVideoTracks()[0].addEventListener("ended", stopSharing);
  document.getElementById("stop").disabled = false;
  show("Compartilhando: " + (kiluNativeMedia.info(stream)?.codec ?? "") + ".");
  live();
}

function stopSharing() {
  if (!stream) return;
  const ending = stream;
  stream = null;
  // Stopping a video track ends the native broadcast.
  for (const track of ending.getTracks()) track.stop();
  preview.srcObject = null;
  for (const [viewer, peer] of peers) {
    peer.close();
    relaySend({ to: viewer, from: "app", type: "ended" });
  }
  peers.clear();
  document.getElementById("stop").disabled = true;
  show("Compartilhamento encerrado.");
}

async function answer(viewer, sdp) {
  peers.get(viewer)?.close();
  const peer = kiluNativeMedia.publisher(stream, { iceServers: [] });
  peers.set(viewer, peer);
  peer.onicecandidate = (event) => {
    if (event.candidate) relaySend({ to: viewer, from: "app", type: "candidate", candidate: event.candidate.toJSON() });
  };
  await peer.setRemoteDescription({ type: "offer", sdp });
  const description = await peer.createAnswer();
  await peer.setLocalDescription(description);
  relaySend({ to: viewer, from: "app", type: "answer", sdp: description.sdp });
}

relayListen("app", (message) => {
  const viewer = String(message.from);
  if (message.type === "hello") {
    viewers.add(viewer);
    if (stream) relaySend({ to: viewer, from: "app", type: "live" });
  } else if (message.type === "offer" && stream) {
    answer(viewer, String(message.sdp)).catch((error) => show("Espectador recusado: " + error.message));
  } else if (message.type === "candidate") {
    peers.get(viewer)?.addIceCandidate(message.candidate).catch(() => {});
  }
});
document.getElementById("share").addEventListener("click", () => share().catch(() => {}));
document.getElementById("stop").addEventListener("click", stopSharing);
window.demoApp = { share, stop: stopSharing, peers: () => peers.size, sharing: () => stream !== null };
</script></body></html>`;

// The viewer page; window.viewer reports what it receives for the test.
const VIEWER_PAGE = `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8"><title>Espectador</title>
<style>${STYLE}</style></head><body><main><h1>Espectador</h1>
<video id="remote" autoplay playsinline></video><p id="status">Aguardando a transmissão…</p></main>
<script>${RELAY_SCRIPT}
const me = "viewer-" + crypto.randomUUID();
const video = document.getElementById("remote");
const statusLine = document.getElementById("status");
const log = [];
const note = (what) => { log.push(what); statusLine.textContent = what; };
let peer = null;
let remote = null;
let analyser = null;

function watch() {
  peer?.close();
  remote = new MediaStream();
  peer = new RTCPeerConnection({ iceServers: [] });
  peer.addTransceiver("video", { direction: "recvonly" });
  peer.addTransceiver("audio", { direction: "recvonly" });
  peer.onicecandidate = (event) => {
    if (event.candidate) relaySend({ to: "app", from: me, type: "candidate", candidate: event.candidate.toJSON() });
  };
  peer.onconnectionstatechange = () => note("conexão: " + peer.connectionState);
  peer.ontrack = (event) => {
    const track = event.track;
    remote.addTrack(track);
    track.onended = () => note(track.kind + ": ended");
    track.onmute = () => note(track.kind + ": muted");
    video.srcObject = remote;
    video.play().catch(() => {});
    if (track.kind === "audio") listen(track);
  };
  peer.createOffer().then(async (offer) => {
    await peer.setLocalDescription(offer);
    relaySend({ to: "app", from: me, type: "offer", sdp: offer.sdp });
  });
}

// The received sound through an analyser, to find its strongest frequency.
function listen(track) {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(new MediaStream([track]));
  analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  source.connect(analyser);
  context.resume().catch(() => {});
}

relayListen(me, async (message) => {
  if (message.type === "live") {
    note("transmissão ao vivo");
    watch();
  } else if (message.type === "answer" && peer) {
    await peer.setRemoteDescription({ type: "answer", sdp: message.sdp });
  } else if (message.type === "candidate" && peer) {
    await peer.addIceCandidate(message.candidate).catch(() => {});
  } else if (message.type === "ended") {
    note("transmissão encerrada");
  }
}, () => relaySend({ to: "app", from: me, type: "hello" }));

window.viewer = {
  log,
  connection: () => peer?.connectionState ?? "none",
  tracks: () => remote ? remote.getTracks().map((t) => t.kind + ":" + t.readyState + (t.muted ? ":muted" : "")) : [],
  // The colour at each (x, y) given as fractions of the picture, and the picture's size.
  probe(points) {
    if (!video.videoWidth) return null;
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext("2d");
    context.drawImage(video, 0, 0);
    const colours = points.map(([x, y]) => Array.from(context.getImageData(
      Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data.slice(0, 3)));
    return { width: canvas.width, height: canvas.height, colours };
  },
  // The strongest frequency of the received sound (Hz) and its level (dB).
  peak() {
    if (!analyser) return null;
    const bins = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(bins);
    let best = 0;
    for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
    return { hz: best * analyser.context.sampleRate / analyser.fftSize, db: bins[best] };
  },
  async inbound() {
    const out = {};
    if (!peer) return out;
    for (const entry of (await peer.getStats()).values()) {
      if (entry.type === "inbound-rtp") out[entry.kind] = { bytes: entry.bytesReceived, frames: entry.framesDecoded,
        energy: entry.totalAudioEnergy, level: entry.audioLevel };
    }
    return out;
  },
};
</script></body></html>`;

// The relay: every peer listens on /relay/events?peer=ID and posts {to, from, ...} to /relay/send;
// messages for a peer not yet listening wait for it (a bounded number).
function makeRelay() {
  const listeners = new Map();
  const waiting = new Map();
  const deliver = (to, message) => {
    const res = listeners.get(to);
    if (res) {
      res.write(`data: ${JSON.stringify(message)}\n\n`);
      return;
    }
    const queue = waiting.get(to) ?? [];
    if (queue.length < RELAY_QUEUE_LIMIT) queue.push(message);
    waiting.set(to, queue);
  };
  return (req, res, url) => {
    if (url.pathname === "/relay/events" && req.method === "GET") {
      const peer = url.searchParams.get("peer") ?? "";
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": relay\n\n");
      listeners.set(peer, res);
      for (const message of waiting.get(peer) ?? []) deliver(peer, message);
      waiting.delete(peer);
      req.on("close", () => {
        if (listeners.get(peer) === res) listeners.delete(peer);
      });
      return true;
    }
    if (url.pathname === "/relay/send" && req.method === "POST") {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (chunk) => {
        body += chunk;
        if (body.length > RELAY_BODY_LIMIT) req.destroy();
      });
      req.on("end", () => {
        let message = null;
        try {
          message = JSON.parse(body);
        } catch {
          message = null;
        }
        if (message === null || typeof message !== "object" || typeof message.to !== "string") {
          res.writeHead(400).end();
          return;
        }
        deliver(message.to, message);
        res.writeHead(204).end();
      });
      return true;
    }
    return false;
  };
}

// The fixture's request handler, for startService (program_harness.mjs).
export function fixtureApp() {
  const relay = makeRelay();
  return (req, res) => {
    const url = new URL(req.url, "https://fixture.invalid");
    if (relay(req, res, url)) return;
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.setHeader("cache-control", "no-store");
    res.end(url.pathname === "/viewer" ? VIEWER_PAGE : APP_PAGE);
  };
}

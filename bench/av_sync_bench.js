// The audio-video sync benchmark's driver, run by bench/av-sync-bench inside a network namespace
// with only `lo`, with DISPLAY set to the Xvfb screen and PULSE_SERVER to the benchmark's own
// PulseAudio daemon.
//
// It starts the flashing, clicking window (bench/av_sync_window) once, then runs rounds, each with
// the sender builds in turn (bench/screen_share_sender: the program's media session sharing that
// window with its process's audio) to one headless Chromium viewer that negotiates H.264 and Opus.
// The viewer records when it shows each flash (requestVideoFrameCallback's expected display time of
// the first bright frame, read back from a canvas) and when it plays each click (an AudioWorklet on
// the received track finds the onset; the context's output timestamp turns its context time into
// the instant it leaves for the speakers), both on the page's performance clock. Each flash is
// paired with the click within 450 ms of it; the offset is the click's instant minus the flash's
// (positive: the sound comes late). Prints, per round and per build, the offsets' count, median,
// 10th and 90th percentile and the largest magnitude, with the viewer's jitter buffer delays. A
// second reading of the click's instant (when its render quantum reached the page, plus the
// context's base and output latency) stands beside the first, since a loaded machine can starve
// the audio device that the output timestamp comes from.
//
// Usage: node av_sync_bench.js <json options>, see bench/av-sync-bench.
'use strict';
const http = require('http');
const os = require('os');
const readline = require('readline');
const { spawn } = require('child_process');
const { VIEWER_FLAGS, sleep, launchBrowser, jsonLinePeer, answerOffer, relayCandidates } =
  require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const PAIR_MS = 450;  // flashes are 900 to 1100 ms apart

const quantile = (sorted, f) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] : NaN);
const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

// In the viewer's page: a receive-only offer for video (H.264) and audio, the flash reader and the
// click detector.
async function avViewer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.cands = [];
  window.flashes = [];
  window.clicks = [];
  window.rendered = [];
  window.frames = 0;
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  const ctx = new AudioContext({ latencyHint: 'interactive' });
  await ctx.resume();
  // An onset: a sample past 0.1 after at least 100 ms without one, at the context time it is rendered.
  const detector = `registerProcessor('onsets', class extends AudioWorkletProcessor {
    constructor() { super(); this.quiet = 0; }
    process(inputs) {
      const samples = inputs[0] && inputs[0][0];
      if (!samples) return true;
      for (let i = 0; i < samples.length; i++) {
        if (Math.abs(samples[i]) <= 0.1) {
          this.quiet++;
          continue;
        }
        if (this.quiet >= sampleRate / 10) this.port.postMessage([currentTime + i / sampleRate, currentTime]);
        this.quiet = 0;
      }
      return true;
    }
  });`;
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([detector], { type: 'application/javascript' })));
  const onsets = new AudioWorkletNode(ctx, 'onsets');
  // Two readings of the instant the onset leaves for the speakers: by the context's output
  // timestamp, and by the instant its render quantum was handed on plus the context's latencies.
  onsets.port.onmessage = (e) => {
    const [onset, quantum] = e.data;
    const at = ctx.getOutputTimestamp();
    window.clicks.push(at.performanceTime + (onset - at.contextTime) * 1000);
    window.rendered.push(performance.now() + (onset - quantum + ctx.baseLatency + (ctx.outputLatency || 0)) * 1000);
  };
  onsets.connect(ctx.destination);
  pc.ontrack = (e) => {
    // Received media is only played out (and only reaches Web Audio) with an element playing it.
    const element = document.createElement(e.track.kind);
    element.muted = true;
    element.autoplay = true;
    element.srcObject = new MediaStream([e.track]);
    document.body.appendChild(element);
    element.play().catch(() => {});
    if (e.track.kind === 'audio') {
      ctx.createMediaStreamSource(new MediaStream([e.track])).connect(onsets);
      return;
    }
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 8;
    const c2d = canvas.getContext('2d', { willReadFrequently: true });
    let lit = false;
    const read = (now, meta) => {
      // The middle of the window: clear of its moving square and of any border.
      c2d.drawImage(element, meta.width * 0.2, meta.height * 0.2, meta.width * 0.6, meta.height * 0.5, 0, 0, 16, 8);
      const px = c2d.getImageData(0, 0, 16, 8).data;
      let sum = 0;
      for (let i = 0; i < px.length; i += 4) sum += px[i + 1];
      const bright = sum / (px.length / 4) > 128;
      if (bright && !lit) window.flashes.push(meta.expectedDisplayTime);
      lit = bright;
      window.frames++;
      element.requestVideoFrameCallback(read);
    };
    element.requestVideoFrameCallback(read);
  };
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  const caps = RTCRtpReceiver.getCapabilities('video').codecs;
  video.setCodecPreferences([
    ...caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '')),
    ...caps.filter((c) => /rtx|red|ulpfec/.test(c.mimeType)),
  ]);
  pc.addTransceiver('audio', { direction: 'recvonly' });
  await pc.setLocalDescription();
  return pc.localDescription.sdp;
}

// The jitter buffer's mean delay per emitted frame or sample, by kind, since the start.
async function jitterBuffers() {
  const out = {};
  (await window.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.jitterBufferEmittedCount)
      out[s.kind] = { delay: s.jitterBufferDelay, emitted: s.jitterBufferEmittedCount };
  });
  return out;
}

function startWindow() {
  const child = spawn(opts.window, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const [word, id] = line.split(' ');
      if (word === 'ready') resolve({ child, id: Number(id) }); else reject(new Error(`the window said ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`the window ended (${code})`)));
  });
}

function startSender(path) {
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return jsonLinePeer(child, {
    onMessage: (msg) => { if (typeof msg.id === 'string') msg.id = Number(msg.id); },
    toWire: (msg) => (msg.id === undefined ? msg : { ...msg, id: String(msg.id) }),
  });
}

// Each flash with the nearest click within PAIR_MS: the click's instant minus the flash's.
function pairOffsets(flashes, clicks) {
  const out = [];
  for (const v of flashes) {
    let best = null;
    for (const a of clicks) if (Math.abs(a - v) < PAIR_MS && (best === null || Math.abs(a - v) < Math.abs(best - v))) best = a;
    if (best !== null) out.push(best - v);
  }
  return out;
}

// One round of one build: a new sender and a new viewer page on the shared window.
async function round(browser, origin, build, windowId) {
  const sender = startSender(opts.senders[build]);
  const page = await browser.newPage();
  try {
    await page.goto(origin);
    sender.send({ type: 'start', height: 720, fps: 60, bitrate: 2000000, audio: true, window: windowId });
    const started = await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start');
    if (started.type === 'error') throw new Error(`${build}: ${started.message}`);
    const offer = await page.evaluate(avViewer);
    await answerOffer(sender, page, { type: 'offer', id: 0, sdp: offer });
    await relayCandidates(sender, [{ page, id: 0 }]);
    // The viewer's sync settles over some seconds of sender reports.
    await sleep(opts.warmup * 1000);
    await page.evaluate(() => { window.flashes = []; window.clicks = []; window.rendered = []; });
    const buffers0 = await page.evaluate(jitterBuffers);
    let offsets = [];
    for (const end = Date.now() + opts.flashes * 1100 * 2 + 10000; Date.now() < end;) {
      await sleep(1000);
      const { flashes, clicks } = await page.evaluate(() => ({ flashes: window.flashes, clicks: window.clicks }));
      // The last flash may still wait for its click.
      offsets = pairOffsets(flashes.slice(0, -1), clicks);
      if (offsets.length >= opts.flashes) break;
    }
    const seen = await page.evaluate(() => ({ flashes: window.flashes, clicks: window.clicks.length, frames: window.frames,
      rendered: window.rendered }));
    const { clicks, frames } = seen;
    const flashes = seen.flashes.length;
    const rendered = pairOffsets(seen.flashes.slice(0, -1), seen.rendered);
    const buffers1 = await page.evaluate(jitterBuffers);
    const mean = (kind) => {
      const a = buffers0[kind], b = buffers1[kind];
      if (!a || !b || b.emitted <= a.emitted) return NaN;
      return ((b.delay - a.delay) / (b.emitted - a.emitted)) * 1000;
    };
    // Per emitted sample for audio, per frame for video.
    return { build, offsets, rendered, flashes, clicks, frames, audioBuffer: mean('audio'), videoBuffer: mean('video') };
  } finally {
    await page.close().catch(() => {});
    sender.send({ type: 'close' });
    await Promise.race([sender.exited, sleep(10000)]);
    sender.child.kill();
  }
}

function summary(offsets) {
  const s = [...offsets].sort((a, b) => a - b);
  return { n: s.length, median: quantile(s, 0.5), p10: quantile(s, 0.1), p90: quantile(s, 0.9),
    worst: s.length ? Math.max(...s.map(Math.abs)) : NaN };
}

function row(name, r, extra = '') {
  const s = summary(r.offsets), t = summary(r.rendered);
  return `| ${name} | ${s.n} | ${fmt(s.median)} | ${fmt(s.p10)} to ${fmt(s.p90)} | ${fmt(s.p90 - s.p10)} | ${fmt(s.worst)} | ` +
    `${fmt(t.median)} (${fmt(t.p10)} to ${fmt(t.p90)}) |${extra}`;
}

async function main() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><title>av sync</title><body style="margin:0"></body>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}/`;
  const win = await startWindow();
  const { browser } = await launchBrowser({
    headless: true,
    args: [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-media-suspend'],
  });
  const builds = Object.keys(opts.senders);
  console.log(`audio-video sync: builds ${builds.join(', ')} interleaved, ${opts.rounds} rounds, at least ` +
    `${opts.flashes} flashes each after ${opts.warmup} s; cores ${os.cpus().length}, load ${load()} at start`);
  const results = [];
  try {
    for (let i = 0; i < opts.rounds; i++) {
      for (const build of builds) {
        const r = await round(browser, origin, build, win.id);
        r.round = i + 1;
        results.push(r);
        console.log(`round ${r.round} ${build}: ${r.offsets.length} pairs of ${r.flashes} flashes and ${r.clicks} clicks, ` +
          `${r.frames} frames; median ${fmt(summary(r.offsets).median)} ms; load ${load()}`);
      }
    }
  } finally {
    await browser.close().catch(() => {});
    win.child.kill('SIGTERM');
    server.close();
  }
  console.log('\nclick minus flash in ms (positive: the sound comes after the picture)\n');
  console.log('| round, build | flashes | median | 10th to 90th percentile | spread (p90 - p10) | largest magnitude | ' +
    'by render instant and latency: median (p10 to p90) | audio / video jitter buffer ms |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of results)
    console.log(row(`${r.round}, ${r.build}`, r, ` ${fmt(r.audioBuffer)} / ${fmt(r.videoBuffer)} |`));
  for (const build of builds)
    console.log(row(`all, ${build}`, { offsets: results.filter((r) => r.build === build).flatMap((r) => r.offsets),
      rendered: results.filter((r) => r.build === build).flatMap((r) => r.rendered) }, ' |'));
  console.log(`\nload ${load()} at the end`);
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

// The audio-video sync benchmark's driver, run by bench/av-sync-bench inside a network namespace
// with only `lo`, with DISPLAY set to the Xvfb screen and PULSE_SERVER to the benchmark's own
// PulseAudio daemon.
//
// It starts the flashing, clicking window (bench/av_sync_window) once, then runs rounds, each with
// the sender builds in turn (bench/screen_share_sender: the program's media session sharing that
// window with its process's audio) to one headless Chromium viewer that negotiates H.264 and Opus.
// The viewer records when it shows each flash (requestVideoFrameCallback's expected display time of
// the first bright frame, read back from a canvas) and when it plays each click, both on the page's
// performance clock. The click is found in the received Opus frames themselves (a receiver
// transform decodes them with WebCodecs: the onset's RTP time); it plays when WebRTC hands that
// RTP time to the audio device (the synchronization source's delivery instants, polled, give RTP
// time against delivery time) plus the device's playout delay (the media-playout statistics): the
// instant that the browser's own lip sync lines up with the video. Each flash is paired with the
// click within 450 ms of it; the offset is the click's instant minus the flash's (positive: the
// sound comes late). Prints, per round and per build, the offsets' count, median, 10th and 90th
// percentile and the largest magnitude, with the viewer's jitter buffer delays. Beside it stands
// the click as a Web Audio graph on the track hears it (an AudioWorklet finds the onset, the
// context's output timestamp places it): that tap has buffers of its own, which the lip sync does
// not see: 30 to 130 ms more here, growing with the machine's load.
//
// The program asks Chromium for no playout delay on video (it shows each frame once decoded), and
// then Chromium's lip sync cannot hold video back for audio that arrives later; --no-playout-delay
// leaves that extension out of the viewer's offer, so that the lip sync can act on the sender
// reports' capture times.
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
async function avViewer(stripPlayoutDelay) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.cands = [];
  window.flashes = [];
  window.clicks = [];
  window.onsets = [];  // [RTP time of a click's onset]
  window.deliveries = [];  // [RTP time, delivery instant] of the received audio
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
  // In a worker: each received Opus frame decoded, an onset (as above) posted as its RTP time.
  const decoder = `onrtctransform = (event) => {
    const t = event.transformer;
    let quiet = 0;
    const pending = [];  // the RTP times of the frames given to the decoder, oldest first
    const audio = new AudioDecoder({
      output: (data) => {
        // Outputs come in the order of the frames given; their own timestamps are the decoder's.
        const rtp = pending.shift();
        const samples = new Float32Array(data.numberOfFrames);
        data.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
        for (let i = 0; i < samples.length; i++) {
          if (Math.abs(samples[i]) <= 0.1) { quiet++; continue; }
          if (quiet >= 4800) postMessage((rtp + i) % 4294967296);
          quiet = 0;
        }
        data.close();
      },
      error: () => {},
    });
    audio.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
    t.readable.pipeThrough(new TransformStream({ transform(frame, out) {
      if (audio.state === 'configured') {
        const rtp = frame.getMetadata().rtpTimestamp;
        pending.push(rtp);
        audio.decode(new EncodedAudioChunk({ type: 'key', timestamp: rtp, data: frame.data }));
      }
      out.enqueue(frame);
    } })).pipeTo(t.writable);
  };`;
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([detector], { type: 'application/javascript' })));
  const onsets = new AudioWorkletNode(ctx, 'onsets');
  onsets.port.onmessage = (e) => {
    const at = ctx.getOutputTimestamp();
    window.clicks.push(at.performanceTime + (e.data[0] - at.contextTime) * 1000);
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
      let last = null;
      const poll = () => {
        for (const x of e.receiver.getSynchronizationSources()) {
          if (x.rtpTimestamp === last) continue;
          last = x.rtpTimestamp;
          window.deliveries.push([x.rtpTimestamp, x.timestamp - performance.timeOrigin]);
        }
      };
      setInterval(poll, 2);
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
  const audio = pc.addTransceiver('audio', { direction: 'recvonly' });
  const worker = new Worker(URL.createObjectURL(new Blob([decoder], { type: 'application/javascript' })));
  worker.onmessage = (m) => window.onsets.push(m.data);
  audio.receiver.transform = new RTCRtpScriptTransform(worker, {});
  const offer = await pc.createOffer();
  if (stripPlayoutDelay) offer.sdp = offer.sdp.replace(/a=extmap:\d+ [^\r]*playout-delay\r\n/g, '');
  await pc.setLocalDescription(offer);
  return pc.localDescription.sdp;
}

// The jitter buffer's mean delay per emitted frame or sample, by kind, since the start.
async function jitterBuffers() {
  const out = {};
  (await window.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.jitterBufferEmittedCount)
      out[s.kind] = { delay: s.jitterBufferDelay, emitted: s.jitterBufferEmittedCount };
    if (s.type === 'media-playout' && s.totalSamplesCount)
      out.playout = { delay: s.totalPlayoutDelay, emitted: s.totalSamplesCount };
  });
  return out;
}

// The instants the clicks play: each onset's RTP time, at the delivery instant of the nearest
// delivered RTP time (48 per ms from it), plus the device's playout delay in ms.
function playedClicks(onsets, deliveries, playoutMs) {
  const out = [];
  for (const rtp of onsets) {
    let best = null;
    for (const [at, when] of deliveries) {
      const d = ((rtp - at + 2 ** 31) % 2 ** 32 + 2 ** 32) % 2 ** 32 - 2 ** 31;  // wrapped RTP distance
      if (best === null || Math.abs(d) < Math.abs(best.d)) best = { d, when };
    }
    if (best && Math.abs(best.d) <= 48 * 100) out.push(best.when + best.d / 48 + playoutMs);
  }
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
    const offer = await page.evaluate(avViewer, !!opts.noPlayoutDelay);
    await answerOffer(sender, page, { type: 'offer', id: 0, sdp: offer });
    await relayCandidates(sender, [{ page, id: 0 }]);
    // The viewer's sync settles over some seconds of sender reports.
    await sleep(opts.warmup * 1000);
    await page.evaluate(() => { window.flashes = []; window.clicks = []; window.onsets = []; window.deliveries = []; });
    const buffers0 = await page.evaluate(jitterBuffers);
    const mean = (buffers, kind) => {
      const a = buffers0[kind], b = buffers[kind];
      if (!a || !b || b.emitted <= a.emitted) return NaN;
      return ((b.delay - a.delay) / (b.emitted - a.emitted)) * 1000;
    };
    let offsets = [], seen, buffers1, playout;
    for (const end = Date.now() + opts.flashes * 1100 * 2 + 10000; Date.now() < end;) {
      await sleep(1000);
      seen = await page.evaluate(() => ({ flashes: window.flashes, clicks: window.clicks, onsets: window.onsets,
        deliveries: window.deliveries, frames: window.frames }));
      buffers1 = await page.evaluate(jitterBuffers);
      playout = mean(buffers1, 'playout');
      // The last flash may still wait for its click.
      offsets = pairOffsets(seen.flashes.slice(0, -1), playedClicks(seen.onsets, seen.deliveries, playout || 0));
      if (offsets.length >= opts.flashes) break;
    }
    const webAudio = pairOffsets(seen.flashes.slice(0, -1), seen.clicks);
    // Per emitted sample for audio and the device, per frame for video.
    return { build, offsets, webAudio, flashes: seen.flashes.length, clicks: seen.onsets.length, frames: seen.frames,
      audioBuffer: mean(buffers1, 'audio'), videoBuffer: mean(buffers1, 'video'), playout };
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
  const s = summary(r.offsets), t = summary(r.webAudio);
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
  console.log(`audio-video sync${opts.noPlayoutDelay ? ' (viewer offers no playout-delay extension)' : ''}: builds ${builds.join(', ')} interleaved, ${opts.rounds} rounds, at least ` +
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
    'through Web Audio: median (p10 to p90) | audio / video jitter buffer, audio device ms |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of results)
    console.log(row(`${r.round}, ${r.build}`, r, ` ${fmt(r.audioBuffer)} / ${fmt(r.videoBuffer)}, ${fmt(r.playout)} |`));
  for (const build of builds)
    console.log(row(`all, ${build}`, { offsets: results.filter((r) => r.build === build).flatMap((r) => r.offsets),
      webAudio: results.filter((r) => r.build === build).flatMap((r) => r.webAudio) }, ' |'));
  console.log(`\nload ${load()} at the end`);
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

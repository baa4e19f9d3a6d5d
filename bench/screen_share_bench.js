// The screen-share benchmark's driver, run by bench/screen-share-bench inside a network namespace
// with only `lo` and with DISPLAY set to the Xvfb screen that shows the pattern window.
//
// Each run shares the screen to headless Chromium viewers on loopback by one path:
//   browser-h264, browser-vp8: Chromium's own getDisplayMedia into an RTCPeerConnection (H.264
//     preferred by setCodecPreferences, then VP8; or VP8 alone), the bitrate capped by
//     setParameters;
//   native: the program's sender (bench/screen_share_sender: the program's media session, with
//     its capture, encoder, answer and peer senders on our WebRTC stack), which answers each
//     viewer's offer.
// Each viewer reads the time code painted into every frame it presents (requestVideoFrameCallback
// and a canvas readback) and so measures glass-to-glass latency on the one clock of this machine.
// The sending side's CPU time (every process of its tree, reaped children included) and its
// proportional memory (PSS) are read from /proc. In the fan-out the native sender's own statistics
// (what left for each viewer, the congestion targets), the viewers' receive counters, the kernel's
// UDP drop counters of this namespace and the viewers' CPU tell the sender's shortfalls from the
// viewers'.
//
// Usage: node screen_share_bench.js <json options>, see bench/screen-share-bench.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const os = require('os');
const { spawn } = require('child_process');
const { VIEWER_FLAGS, sleep, launchBrowser, jsonLinePeer, answerOffer, relayCandidates } = require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms));

// ---- the sending side's processes, from /proc ----
const TICKS = 100;  // USER_HZ on Linux
function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    // After the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17), 1-based in stat.
    return { ppid: +f[1], cpu: (+f[11] + +f[12] + +f[13] + +f[14]) / TICKS, comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')) };
  } catch (e) {
    return null;
  }
}
function allProcs() {
  const out = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(name);
    if (s) out.set(+name, s);
  }
  return out;
}
function tree(root) {
  const procs = allProcs();
  const pids = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, s] of procs) if (!pids.has(pid) && pids.has(s.ppid)) { pids.add(pid); grew = true; }
  }
  return [...pids].filter((p) => procs.has(p)).map((p) => ({ pid: p, ...procs.get(p) }));
}
// CPU seconds of one process by thread name (capture and encoder threads are named; the
// runtime's workers, the network thread and the main thread keep the process's name).
function threadCpu(pid) {
  const out = {};
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      const s = procStat(`${pid}/task/${tid}`);
      if (s) out[s.comm] = (out[s.comm] || 0) + s.cpu;
    }
  } catch (e) { /* gone */ }
  return out;
}
const treeCpu = (root) => tree(root).reduce((a, p) => a + p.cpu, 0);
function treePssKb(root) {
  let kb = 0;
  for (const p of tree(root)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p.pid}/smaps_rollup`, 'utf8'));
      if (m) kb += +m[1];
    } catch (e) { /* gone */ }
  }
  return kb;
}
// The UDP counters of this network namespace (only the benchmark's processes use it).
function udpCounters() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/).slice(1), values = lines[1].split(/\s+/).slice(1).map(Number);
  return Object.fromEntries(names.map((n, i) => [n, values[i]]));
}
// The UDP sockets of these processes: socket inode -> pid.
function socketOwners(pids) {
  const owner = new Map();
  for (const pid of pids) {
    try {
      for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        try {
          const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
          if (m) owner.set(m[1], pid);
        } catch (e) { /* closed */ }
      }
    } catch (e) { /* gone */ }
  }
  return owner;
}
// Every UDP socket of this network namespace: inode, bytes waiting to be read, datagrams dropped.
function udpSockets() {
  const out = [];
  for (const file of ['/proc/net/udp', '/proc/net/udp6']) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 13) continue;
      out.push({ inode: f[9], unread: parseInt(f[4].split(':')[1], 16), drops: +f[f.length - 1] });
    }
  }
  return out;
}
// Datagrams the kernel dropped on full receive buffers, by the process that owns the socket.
function udpDropsByProcess(pids) {
  const owner = socketOwners(pids);
  const out = {};
  for (const { inode, drops } of udpSockets()) {
    if (!drops) continue;
    const pid = owner.get(inode);
    const name = pid ? procStat(pid).comm : 'unknown';
    out[name] = (out[name] || 0) + drops;
  }
  return out;
}

// ---- pages ----
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><meta charset="utf-8"><title>bench</title><body style="margin:0"><button id="go">go</button></body>');
});

// The tests' headless viewer flags, and what peers on loopback need besides.
const browserArgs = [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--disable-background-media-suspend'];

// The browser started through taskset on the given cores: one small script per core list, written
// once and removed at the end.
const pinnedBrowsers = new Map();
function pinnedBrowser(cpus) {
  if (!pinnedBrowsers.has(cpus)) {
    const script = path.join(os.tmpdir(), `kilu-bench-chromium-${process.pid}-${cpus}`);
    fs.writeFileSync(script, `#!/bin/sh\nexec taskset -c ${cpus} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    pinnedBrowsers.set(cpus, script);
  }
  return pinnedBrowsers.get(cpus);
}

// A browser whose every process runs on the given cores (a taskset list such as "3-7"), or on any.
async function launch(extra, cpus) {
  const executablePath = cpus ? pinnedBrowser(cpus) : '/usr/bin/chromium';
  const { browser, pid } = await launchBrowser({ executablePath, headless: true, args: [...browserArgs, ...extra] });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: opts.origin });
  return { browser, context, pid };
}

// In the viewer page: a receive-only offer (H.264 then VP8 preferred, or VP8 alone), and the
// reader of the time code.
async function viewerOffer({ codec, render }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  const tr = pc.addTransceiver('video', { direction: 'recvonly' });
  const caps = RTCRtpReceiver.getCapabilities('video').codecs;
  const h264 = caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  const vp8 = caps.filter((c) => c.mimeType === 'video/VP8');
  const rest = caps.filter((c) => /rtx|red|ulpfec/.test(c.mimeType));
  const av1 = caps.filter((c) => c.mimeType === 'video/AV1');  // the glass-to-glass run's second viewer
  tr.setCodecPreferences(codec === 'vp8' ? [...vp8, ...rest] : codec === 'av1' ? [...av1, ...rest] : [...h264, ...vp8, ...rest]);
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  if (render) document.body.appendChild(video);
  window.samples = [];
  window.bad = 0;
  window.frames = new Set();
  pc.ontrack = (e) => {
    window.track = e.track;
    if (!render) return;
    video.srcObject = new MediaStream([e.track]);
    video.play().catch(() => {});
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const read = (now, meta) => {
      const w = meta.width, h = meta.height;
      const block = 40 * w / 1920;
      const rows = Math.ceil(2 * block * h / (1080 * w / 1920) || 2 * block);
      if (canvas.width !== w || canvas.height !== rows) { canvas.width = w; canvas.height = rows; }
      ctx.drawImage(video, 0, 0, w, rows, 0, 0, w, rows);
      const px = ctx.getImageData(0, 0, w, rows).data;
      const luma = (x, y) => {
        let s = 0, n = 0;
        const r = Math.max(1, Math.floor(block / 5));
        for (let dy = -r; dy <= r; dy += r) for (let dx = -r; dx <= r; dx += r) {
          const i = (Math.round(y + dy) * w + Math.round(x + dx)) * 4;
          s += 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2]; n++;
        }
        return s / n;
      };
      let low = 0, high = 0, clean = true;
      for (let i = 0; i < 48; i++) {
        const a = luma((i + 0.5) * block, 0.5 * block), b = luma((i + 0.5) * block, 1.5 * block);
        if (Math.abs(a - b) < 64) clean = false;
        if (a > b) { if (i < 32) low += 2 ** i; else high += 2 ** (i - 32); }
      }
      if (clean) {
        const wall = performance.timeOrigin + meta.presentationTime;
        const latency = ((Math.floor(wall) % 2 ** 32) - low + 2 ** 32) % 2 ** 32 + (wall % 1);
        if (latency < 10000) { window.samples.push(latency); window.frames.add(high); }
        else window.bad++;
      } else window.bad++;
      video.requestVideoFrameCallback(read);
    };
    video.requestVideoFrameCallback(read);
  };
  await pc.setLocalDescription();
  return pc.localDescription.sdp;
}

async function viewerStats() {
  let v = null, codec = null;
  const all = await window.pc.getStats();
  all.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') v = s; });
  if (v && v.codecId) codec = all.get(v.codecId);
  return {
    decoded: v ? v.framesDecoded || 0 : 0, bytes: v ? v.bytesReceived || 0 : 0,
    width: v ? v.frameWidth : 0, height: v ? v.frameHeight : 0, codec: codec ? codec.mimeType : '',
    samples: window.samples.length, bad: window.bad, state: window.pc.connectionState,
    received: v ? v.framesReceived || 0 : 0, keyframes: v ? v.keyFramesDecoded || 0 : 0,
    pli: v ? v.pliCount || 0 : 0, lost: v ? v.packetsLost || 0 : 0,
  };
}

// In the sending browser's page: the screen, captured at the size and rate asked for, sent in
// answer to the viewer's offer with the codec preferred and the bitrate capped.
async function senderAnswer({ sdp, codec, width, height, fps, bitrate }) {
  const stream = await window.capture;
  const track = stream.getVideoTracks()[0];
  const pc = new RTCPeerConnection();
  window.pc = pc;
  await pc.setRemoteDescription({ type: 'offer', sdp });
  const tr = pc.getTransceivers()[0];
  tr.direction = 'sendonly';
  await tr.sender.replaceTrack(track);
  const caps = RTCRtpSender.getCapabilities('video').codecs;
  const h264 = caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  const vp8 = caps.filter((c) => c.mimeType === 'video/VP8');
  const rest = caps.filter((c) => /rtx|red|ulpfec/.test(c.mimeType));
  tr.setCodecPreferences(codec === 'vp8' ? [...vp8, ...rest] : [...h264, ...vp8, ...rest]);
  await pc.setLocalDescription();
  const p = tr.sender.getParameters();
  if (p.encodings && p.encodings[0]) {
    p.encodings[0].maxBitrate = bitrate;
    p.encodings[0].maxFramerate = fps;
    await tr.sender.setParameters(p);
  }
  if (pc.iceGatheringState !== 'complete')
    await new Promise((r) => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); }; });
  const s = track.getSettings();
  return { sdp: pc.localDescription.sdp, settings: `${s.width}x${s.height}@${s.frameRate}` };
}

// ---- the native sender ----
function startNative(cpus) {
  const [command, args] = cpus ? ['taskset', ['-c', cpus, opts.sender]] : [opts.sender, []];
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const sender = jsonLinePeer(child, {
    name: 'the sender',
    onMessage: (msg) => {
      msg.at = Date.now();
      if (typeof msg.id === 'string') msg.id = Number(msg.id);  // peer ids are the viewers' numbers
    },
    toWire: (msg) => (msg.id === undefined ? msg : { ...msg, id: String(msg.id) }),
  });
  // The session's counters and every viewer's sent video, as the sender's statistics give them.
  const stats = async () => {
    const from = sender.events.length;
    sender.send({ type: 'stats' });
    return sender.waitFor((m) => m.type === 'stats', 'statistics', 30000, from);
  };
  return { ...sender, stats };
}

// What left the sender for each viewer between two of its statistics: the video bytes sent to
// the viewer per byte encoded (1 when it was sent every frame), the least of them, the frames the
// encoder made, the lowest congestion target and the packets the viewers reported lost.
// A viewer whose connection the sender closed during the run (it is missing from the second
// statistics) counts as closed, not as a share, and its packets are not counted.
function sentShares(a, b, viewers) {
  const encoded = b.encodedBytes - a.encodedBytes;
  const shares = [], targets = [];
  let lost = 0, packets = 0, closed = 0;
  for (let i = 0; i < viewers; i++) {
    const p0 = a.peers[i] || {}, p1 = b.peers[i];
    if (!p1) {
      closed++;
      continue;
    }
    shares.push(encoded > 0 ? ((p1.bytesSent || 0) - (p0.bytesSent || 0)) / encoded : NaN);
    targets.push(p1.target || NaN);
    lost += (p1.packetsLost || 0) - (p0.packetsLost || 0);
    packets += (p1.packetsSent || 0) - (p0.packetsSent || 0);
  }
  return {
    sentShare: shares.length ? shares.reduce((x, y) => x + y, 0) / shares.length : NaN,
    minSentShare: shares.length ? Math.min(...shares) : NaN,
    encodedFrames: (b.framesEncoded || 0) - (a.framesEncoded || 0), minTargetMbps: Math.min(...targets) / 1e6,
    reportedLost: lost, packetsSent: packets, closedPeers: closed,
  };
}

const VIEWERS_PER_BROWSER = 4;
// The viewers' video sockets get 4 MiB receive buffers (256 KiB by default): on a busy machine a
// viewer browser that is not scheduled for a few tens of milliseconds would otherwise lose
// datagrams in its own kernel buffer, which is no fault of the sender.
const VIEWER_ARGS = ['--force-fieldtrials=WebRTC-ReceiveBufferSize/size_bytes:4194304/'];

// ---- one run ----
// In the fan-out the sender and the viewers' browsers run on cores of their own: the viewers stand
// in for other machines, and on shared cores their decoding would weigh on the sender's CPU time
// (caches, and on a virtual machine every wake-up across busy cores) more with every viewer added.
const CORES = os.cpus().length;
const SENDER_CORES = Math.max(1, Math.round(CORES * 3 / 8));
const FAN_PINS = CORES >= 4 ? { sender: `0-${SENDER_CORES - 1}`, viewers: `${SENDER_CORES}-${CORES - 1}` } : null;

async function run(pathName, size, viewerCount, pins) {
  const { width, height, fps, bitrate } = size;
  const codec = pathName === 'browser-vp8' ? 'vp8' : 'h264';
  // Viewer 0 shows the video and reads its time code; the others only decode it, so that a
  // viewer's browser does not spend a core per viewer on showing and reading back frames.
  const renders = (i) => i === 0;
  // At most four viewers share one browser: its one process reads every viewer's sockets, and
  // more streams than that overflow their receive buffers on this machine.
  const viewers = [];
  for (let i = 0; i < viewerCount; i += VIEWERS_PER_BROWSER) viewers.push(await launch(VIEWER_ARGS, pins && pins.viewers));
  const viewerPids = () => viewers.flatMap((v) => tree(v.pid)).map((p) => p.pid);
  const senderPids = () => tree(senderPid).map((p) => p.pid);
  const viewersCpu = () => viewers.reduce((a, v) => a + treeCpu(v.pid), 0);
  const pages = [];
  let sender = null;
  let senderPid = 0;
  let peak = 0;
  let sampler = null;
  let settings = '';
  try {
    for (let i = 0; i < viewerCount; i++) {
      const page = await viewers[Math.floor(i / VIEWERS_PER_BROWSER)].context.newPage();
      await page.goto(opts.origin);
      pages.push(page);
    }
    if (pathName.startsWith('native')) {
      sender = startNative(pins && pins.sender);
      senderPid = sender.pid;
      sender.send({ type: 'start', height, fps, bitrate });
      const started = await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start');
      if (started.type === 'error') throw new Error(started.message);
      settings = started.settings || '';
      sampler = setInterval(() => { peak = Math.max(peak, treePssKb(senderPid)); }, 250);
      for (let i = 0; i < pages.length; i++) {
        const offer = await pages[i].evaluate(viewerOffer, { codec, render: renders(i) });
        await answerOffer(sender, pages[i], { type: 'offer', id: i, sdp: offer });
      }
      // Trickle both ways until every viewer is connected.
      await relayCandidates(sender, pages.map((page, id) => ({ page, id })), {
        ms: 30000 + 3000 * pages.length,
        explain: (i) => {
          const states = sender.events.filter((m) => m.type === 'state' && m.id === i).map((m) => m.state).join(' ');
          const drops = JSON.stringify(udpDropsByProcess([...senderPids(), ...viewerPids()]));
          return `the sender's states: ${states}; datagrams dropped on full buffers: ${drops}`;
        },
      });
    } else {
      const send = await launch(['--auto-select-desktop-capture-source=Entire screen']);
      sender = send;
      senderPid = send.pid;
      sampler = setInterval(() => { peak = Math.max(peak, treePssKb(senderPid)); }, 250);
      const page = await send.context.newPage();
      await page.goto(opts.origin);
      // The capture starts from a click, as a user's would.
      await page.evaluate(({ width, height, fps }) => {
        document.getElementById('go').onclick = () => {
          window.capture = navigator.mediaDevices.getDisplayMedia({
            video: { width: { ideal: width, max: width }, height: { ideal: height, max: height }, frameRate: { ideal: fps, max: fps } },
            audio: false,
          });
        };
      }, { width, height, fps });
      await page.click('#go');
      for (let i = 0; i < pages.length; i++) {
        await pages[i].evaluate(viewerOffer, { codec, render: renders(i) });
        // The viewer's offer is complete once its host candidates are in.
        await pages[i].evaluate(() => new Promise((r) => {
          if (window.pc.iceGatheringState === 'complete') r();
          else window.pc.onicegatheringstatechange = () => { if (window.pc.iceGatheringState === 'complete') r(); };
        }));
        const full = await pages[i].evaluate(() => window.pc.localDescription.sdp);
        const answer = await Promise.race([page.evaluate(senderAnswer, { sdp: full, codec, width, height, fps, bitrate }), timeout(30000, 'answer')]);
        settings = answer.settings;
        await pages[i].evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
      }
    }
    // Every viewer decodes before the warm-up starts.
    const end = Date.now() + 30000;
    for (;;) {
      const stats = await Promise.all(pages.map((p) => p.evaluate(viewerStats)));
      if (stats.every((s, i) => s.decoded > 0 && (s.samples > 0 || !renders(i)))) break;
      if (Date.now() > end) throw new Error(`no decoded frames: ${JSON.stringify(stats)}`);
      await sleep(200);
    }
    await sleep(opts.warmup * 1000);
    await Promise.all(pages.map((p) => p.evaluate(() => { window.samples = []; window.frames = new Set(); window.bad = 0; })));
    const sent0 = sender.stats ? await sender.stats() : null;
    const stats0 = await Promise.all(pages.map((p) => p.evaluate(viewerStats)));
    const cpu0 = treeCpu(senderPid);
    const viewerCpu0 = viewersCpu();
    const udp0 = udpCounters();
    const threads0 = threadCpu(senderPid);
    // The most bytes a viewer's socket, and one of the sender's, held unread: a viewer that falls
    // behind or stops reading shows here, while the sender keeps sending.
    const viewerSockets = socketOwners(viewerPids()), senderSockets = socketOwners(senderPids());
    const unread = { viewer: 0, sender: 0 };
    const backlog = setInterval(() => {
      try {
        for (const { inode, unread: bytes } of udpSockets()) {
          if (viewerSockets.has(inode)) unread.viewer = Math.max(unread.viewer, bytes);
          else if (senderSockets.has(inode)) unread.sender = Math.max(unread.sender, bytes);
        }
      } catch (e) { /* read again next time */ }
    }, 100);
    const t0 = Date.now();
    await sleep(opts.seconds * 1000);
    clearInterval(backlog);
    const stats1 = await Promise.all(pages.map((p) => p.evaluate(viewerStats)));
    const cpu1 = treeCpu(senderPid);
    const viewerCpu1 = viewersCpu();
    const udp1 = udpCounters();
    const threads1 = threadCpu(senderPid);
    const sent1 = sender.stats ? await sender.stats() : null;
    const elapsed = (Date.now() - t0) / 1000;
    const lat = (await Promise.all(pages.map((p) => p.evaluate(() => window.samples)))).flat().sort((a, b) => a - b);
    const q = (f) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(f * lat.length))] : NaN);
    const decoded = stats1.map((s, i) => s.decoded - stats0[i].decoded);
    const perViewer = decoded.reduce((a, b) => a + b, 0) / decoded.length;
    const bits = stats1.map((s, i) => (s.bytes - stats0[i].bytes) * 8).reduce((a, b) => a + b, 0) / decoded.length;
    return {
      path: pathName, size: `${height}p${fps}`, viewers: viewerCount,
      codec: stats1[0].codec.replace('video/', ''), frame: `${stats1[0].width}x${stats1[0].height}`, settings,
      latencyMedian: q(0.5), latencyP95: q(0.95), samples: lat.length,
      delivered: perViewer / (fps * elapsed), minDelivered: Math.min(...decoded) / (fps * elapsed),
      cpuMsPerFrame: perViewer > 0 ? ((cpu1 - cpu0) * 1000) / perViewer : NaN,
      cpuMsPerRequested: ((cpu1 - cpu0) * 1000) / (fps * elapsed),
      // Every frame any viewer decoded counts once.
      cpuMsPerViewerFrame: ((cpu1 - cpu0) * 1000) / Math.max(1, decoded.reduce((a, b) => a + b, 0)),
      cpuCores: (cpu1 - cpu0) / elapsed,
      pssMb: peak / 1024, mbps: bits / elapsed / 1e6, targetMbps: bitrate / 1e6,
      // What the first viewer saw over the whole run, for runs that deliver little.
      viewerCores: (viewerCpu1 - viewerCpu0) / elapsed,
      requestedFrames: fps * elapsed,
      senderStates: sender.events ? sender.events.filter((m) => m.type === 'state' || m.type === 'event').map((m) => `${m.at - t0} ${m.id} ${m.state || JSON.stringify(m.event)}`) : [],
      threadMsPerRequested: Object.fromEntries(Object.keys(threads1).map((k) => [k, ((threads1[k] - (threads0[k] || 0)) * 1000) / (fps * elapsed)])),
      udpDropped: (udp1.RcvbufErrors - udp0.RcvbufErrors) + (udp1.SndbufErrors - udp0.SndbufErrors),
      udpIn: udp1.InDatagrams - udp0.InDatagrams,
      viewerUnreadKb: unread.viewer / 1024, senderUnreadKb: unread.sender / 1024,
      udpDropsBy: udpDropsByProcess([...senderPids(), ...viewerPids()]),
      viewerLost: stats1.map((v, i) => v.lost - stats0[i].lost).reduce((a, b) => a + b, 0),
      received: stats1.map((v, i) => v.received - stats0[i].received).reduce((a, b) => a + b, 0) / (decoded.length * fps * elapsed),
      minReceived: Math.min(...stats1.map((v, i) => v.received - stats0[i].received)) / (fps * elapsed),
      ...(sent0 && sent1 ? sentShares(sent0, sent1, pages.length) : {}),
      // Each viewer's keyframes decoded and picture-loss requests sent, per second.
      keyframesPerSecond: stats1.map((v, i) => (v.keyframes - stats0[i].keyframes) / elapsed),
      plisPerSecond: stats1.map((v, i) => (v.pli - stats0[i].pli) / elapsed),
      seen: `received ${stats1[0].received} frames, ${stats1[0].keyframes} keyframes decoded, ${stats1[0].pli} PLI, ${stats1[0].lost} packets lost, ${stats1[0].bad} unreadable`,
    };
  } finally {
    if (sampler) clearInterval(sampler);
    if (sender && sender.browser) await sender.browser.close().catch(() => {});
    if (sender && sender.child) {
      sender.send({ type: 'close' });
      await Promise.race([sender.exited, sleep(5000)]);
      sender.child.kill();
    }
    for (const v of viewers) await v.browser.close().catch(() => {});
  }
}

const SIZES = {
  '720p30': { width: 1280, height: 720, fps: 30, bitrate: 4000000 },
  '1080p60': { width: 1920, height: 1080, fps: 60, bitrate: 12000000 },
};

const fmt = (v, d = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(d) : '-');
const median = (xs) => {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length ? v[Math.floor((v.length - 1) / 2)] : NaN;
};

function row(r) {
  if (r.error) return `${r.path.padEnd(13)} ${r.size.padEnd(8)} ${String(r.viewers).padStart(3)}  round ${r.round}: ${r.error}`;
  return `${r.path.padEnd(13)} ${r.size.padEnd(8)} ${String(r.viewers).padStart(3)} ${r.codec.padEnd(5)} ${r.frame.padEnd(10)}` +
    ` ${fmt(r.latencyMedian).padStart(7)} ${fmt(r.latencyP95).padStart(7)} ${fmt(r.delivered, 3).padStart(6)} ${fmt(r.minDelivered, 3).padStart(6)}` +
    ` ${fmt(r.cpuMsPerFrame, 2).padStart(8)} ${fmt(r.cpuCores, 2).padStart(6)} ${fmt(r.pssMb, 0).padStart(6)} ${fmt(r.mbps, 2).padStart(6)}/${fmt(r.targetMbps, 0)}` +
    (r.delivered < 0.9 ? `  (${r.seen}${Number.isFinite(r.sentShare) ? `; the sender sent ${fmt(r.sentShare, 2)} of the encoded bytes, lowest congestion target ${fmt(r.minTargetMbps, 2)} Mbit/s` : ''}` +
      `${r.closedPeers ? `; the sender closed ${r.closedPeers} of the connections` : ''})` : '');
}
const HEAD = 'path          size     vws codec frame      lat-med lat-p95 deliv  min-dl CPU-ms/f  cores PSS-MB  Mbit/s';

async function main() {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  opts.origin = `http://127.0.0.1:${server.address().port}/`;
  const paths = opts.paths.split(',').filter((p) => p && (!p.startsWith('native') || opts.nativeBuilt));
  if (!opts.nativeBuilt && opts.paths.includes('native')) console.log('(the native sender is not built: the native path is left out)');
  const jobs = [];
  for (let round = 1; round <= opts.rounds; round++)
    for (const size of ['720p30', '1080p60'])
      for (const p of round % 2 ? paths : [...paths].reverse()) jobs.push({ path: p, size, viewers: 1, round });
  const fan = opts.nativeBuilt ? opts.fanout.split(',').map(Number).filter((n) => n > 0) : [];
  for (let round = 1; round <= opts.rounds && fan.length > 1; round++)
    for (const n of round % 2 ? fan : [...fan].reverse()) jobs.push({ path: 'native', size: opts.fanoutSize, viewers: n, round, fan: true });

  console.log(`cores ${os.cpus().length}, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at start; ` +
    `${opts.seconds} s measured after ${opts.warmup} s of warm-up per run, ${opts.rounds} interleaved rounds`);
  console.log(HEAD);
  const results = [];
  for (const job of jobs) {
    let r;
    try {
      r = await run(job.path, SIZES[job.size], job.viewers, job.fan ? FAN_PINS : null);
    } catch (e) {
      if (process.env.KILU_BENCH_DEBUG) console.error(e.stack);
      r = { path: job.path, size: job.size, viewers: job.viewers, error: String(e.message || e).slice(0, 300) };
    }
    r.round = job.round;
    r.fan = !!job.fan;
    results.push(r);
    console.log(row(r));
    if (process.env.KILU_BENCH_DEBUG) console.error(JSON.stringify(r));
  }

  // Ratios of the native path to each browser path, pair by pair within a round, then their median.
  const ok = results.filter((r) => !r.error && !r.fan);
  const browsers = paths.filter((p) => !p.startsWith('native'));
  const natives = paths.filter((p) => p.startsWith('native'));
  if (natives.length && browsers.length) {
    console.log('\nnative / browser, per round (latency median, latency p95, CPU per delivered frame, PSS, delivered):');
    for (const size of Object.keys(SIZES)) for (const nat of natives) for (const b of browsers) {
      const pairs = [];
      for (let round = 1; round <= opts.rounds; round++) {
        const n = ok.find((r) => r.path === nat && r.size === size && r.round === round);
        const o = ok.find((r) => r.path === b && r.size === size && r.round === round);
        if (n && o) pairs.push({ lat: n.latencyMedian / o.latencyMedian, p95: n.latencyP95 / o.latencyP95, cpu: n.cpuMsPerFrame / o.cpuMsPerFrame, pss: n.pssMb / o.pssMb, del: n.delivered / o.delivered });
      }
      const each = pairs.map((x) => `${fmt(x.lat, 2)}/${fmt(x.p95, 2)}/${fmt(x.cpu, 2)}/${fmt(x.pss, 2)}/${fmt(x.del, 2)}`).join('  ');
      const m = (k) => fmt(median(pairs.map((x) => x[k])), 2);
      console.log(`  ${size.padEnd(8)} ${nat.padEnd(12)} vs ${b.padEnd(13)} median lat ${m('lat')} p95 ${m('p95')} CPU ${m('cpu')} PSS ${m('pss')} delivered ${m('del')}   rounds: ${each || '-'}`);
    }
  }
  const fans = results.filter((r) => !r.error && r.fan);
  // The sender's CPU ms per frame requested outside its capture and encoder threads.
  const restMs = (r) => {
    const t = r.threadMsPerRequested || {};
    return Object.values(t).reduce((a, b) => a + b, 0) - (t['kilu-capture'] || 0) - (t['kilu-encode'] || 0);
  };
  if (fans.length) {
    console.log(`\nfan-out (native, ${opts.fanoutSize}; viewer 0 shows the video and reads its time code, the others decode it ` +
      `without showing it; ${FAN_PINS ? `the sender on cores ${FAN_PINS.sender}, the viewers' browsers on ${FAN_PINS.viewers}` : 'all on any core'}), ` +
      'the sender\'s CPU ms per frame requested:');
    console.log('vws rnd  CPU-ms/f capture  encode    rest  +viewer µs/pkt  +v/full  sent   min   recv   min  deliv   min   lost  udp-drop  unread-kB  tgt-min  viewer-cores  kf/s min-max  PLI/s');
    for (const r of [...fans].sort((a, b) => a.viewers - b.viewers || a.round - b.round)) {
      const one = fans.find((o) => o.round === r.round && o.viewers === 1);
      const rest = restMs(r), capture = (r.threadMsPerRequested || {})['kilu-capture'] || 0;
      const encode = (r.threadMsPerRequested || {})['kilu-encode'] || 0;
      // Each added viewer's cost as a share of the first viewer's whole cost; then the same from
      // what the sending threads spent per packet that left, for a viewer sent every packet (so a
      // viewer the congestion control held back does not look cheap).
      const added = one && r.viewers > 1 ? (r.cpuMsPerRequested - one.cpuMsPerRequested) / (r.viewers - 1) / one.cpuMsPerRequested * 100 : NaN;
      const perPacket = one && r.viewers > 1 ? (rest * r.requestedFrames - restMs(one) * one.requestedFrames) / (r.packetsSent - one.packetsSent) : NaN;
      const addedSent = perPacket * (one ? one.packetsSent / one.requestedFrames : NaN) / (one ? one.cpuMsPerRequested : NaN) * 100;
      const pct = (x) => (Number.isFinite(x) ? `${x >= 0 ? '+' : ''}${x.toFixed(1)}%` : '-');
      console.log(`${String(r.viewers).padStart(3)} ${String(r.round).padStart(3)} ${fmt(r.cpuMsPerRequested, 2).padStart(9)} ${fmt(capture, 2).padStart(7)}` +
        ` ${fmt(encode, 2).padStart(7)} ${fmt(rest, 2).padStart(7)} ${pct(added).padStart(8)} ${fmt(perPacket * 1000, 0).padStart(6)} ${pct(addedSent).padStart(8)}` +
        ` ${fmt(r.sentShare, 2).padStart(5)} ${fmt(r.minSentShare, 2).padStart(5)} ${fmt(r.received, 2).padStart(6)} ${fmt(r.minReceived, 2).padStart(5)}` +
        ` ${fmt(r.delivered, 2).padStart(6)} ${fmt(r.minDelivered, 2).padStart(5)} ${String(r.reportedLost).padStart(6)} ${String(r.udpDropped).padStart(9)}` +
        ` ${`${fmt(r.viewerUnreadKb, 0)}/${fmt(r.senderUnreadKb, 0)}`.padStart(10)}` +
        ` ${fmt(r.minTargetMbps, 2).padStart(8)} ${fmt(r.viewerCores, 2).padStart(13)}` +
        ` ${`${fmt(Math.min(...r.keyframesPerSecond), 2)}-${fmt(Math.max(...r.keyframesPerSecond), 2)}`.padStart(13)}` +
        ` ${fmt(Math.max(...r.plisPerSecond), 2).padStart(6)}${r.closedPeers ? `  ${r.closedPeers} closed` : ''}`);
    }
    console.log('capture, encode, rest: the sender\'s threads (the rest: the runtime\'s workers with every peer\'s connection and ' +
      'senders, the network thread, the main thread); +viewer: each added viewer\'s CPU as a share of the first viewer\'s ' +
      'whole cost; µs/pkt: the rest\'s CPU per added packet that left; +v/full: an added viewer sent every packet at that ' +
      'cost, as a share of the first viewer\'s whole cost; sent: video bytes that left for each viewer per ' +
      'byte encoded (the sender\'s statistics; min the least served viewer); recv, deliv: frames each viewer received and ' +
      'decoded per frame requested; lost: packets the viewers\' receiver reports say were lost; udp-drop: datagrams the ' +
      'kernel dropped on full socket buffers; unread-kB: the most bytes one viewer\'s socket / one of the sender\'s ' +
      'held unread (every 100 ms); tgt-min: the lowest congestion target in Mbit/s; viewer-cores: CPU ' +
      'seconds per second of the viewers\' browser; kf/s: the keyframes a viewer decoded per second, the least and the ' +
      'most of the viewers; PLI/s: the most picture-loss requests a viewer sent per second; "N closed": viewers whose connection the sender closed during the ' +
      'run, left out of sent, min and lost.');
  }
  console.log(`\nload ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end. lat: glass-to-glass ms (painted -> presented at the viewer); ` +
    'deliv: frames decoded per frame requested (mean of the viewers; min-dl the worst viewer); CPU-ms/f: CPU ms of the whole ' +
    'sending side per delivered frame; cores: its CPU seconds per second; PSS-MB: its peak proportional memory; ' +
    'Mbit/s: received per viewer / asked for.');
  server.close();
  for (const script of pinnedBrowsers.values()) fs.rmSync(script, { force: true });
}

// bench/glass_to_glass.js drives the same viewers and sender.
if (require.main === module) main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });
module.exports = { viewerOffer, viewerStats, startNative, VIEWER_ARGS };

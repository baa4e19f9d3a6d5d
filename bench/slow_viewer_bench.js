// The slow-viewer benchmark's driver, run by bench/slow-viewer-bench with DISPLAY set to the Xvfb
// screen that shows the pattern window and PULSE_SERVER to its own PulseAudio.
//
// The native sender runs in a network namespace of its own, joined by one veth pair to viewer A's
// namespace and by another to viewer B's. The sender's side of A's pair is limited by a
// token-bucket filter, in turn at each rate asked for (1.5 Mbit/s unless told). For each rate and
// session (720p30 at 6 Mbit/s, 1080p30 at 8 Mbit/s) B watches alone first, then A joins; each
// phase is sampled once a second from the viewers' statistics and the sender's counters. Quiet
// noise plays through PulseAudio meanwhile. What the program controls (the encoder's keyframes,
// the video sent to B per byte encoded) is told apart from what a busy machine takes from the
// viewers (B's decoded frames, the datagrams its kernel dropped because the viewer did not read
// them in time).
//
// Usage: node slow_viewer_bench.js <json options>, see bench/slow-viewer-bench.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const {spawn, execFileSync} = require('child_process');
const {
  VIEWER_FLAGS,
  sleep,
  launchBrowser,
  chromiumInNamespace,
  jsonLinePeer,
  receiveOnlyOffer,
  connectViewer
} = require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const tag = `kslow${process.pid % 100000}`;
const ns = {
  sender: `${tag}-s`,
  a: `${tag}-a`,
  b: `${tag}-b`
};
const limit = {
  rates: opts.rates || ['1500kbit'],
  burst: '16kb',
  latency: '100ms'
};
const sessions = [
  {height: 720, fps: 30, bitrate: 6000000},
  {height: 1080, fps: 30, bitrate: 8000000},
];

const ip = (...args) => execFileSync('ip', args, {stdio: ['ignore', 'ignore', 'pipe']});
const tc = (...args) => execFileSync('tc', args, {stdio: ['ignore', 'ignore', 'pipe']});

function makeNetwork() {
  for (const name of Object.values(ns)) ip('netns', 'add', name);
  // A on 10.79.1.0/24 behind the limit, B on 10.79.2.0/24.
  for (const [viewer, net, dev] of [['a', 1, 'ksa'], ['b', 2, 'ksb']]) {
    ip('link', 'add', dev, 'netns', ns.sender, 'type', 'veth', 'peer', 'name', 'kv', 'netns', ns[viewer]);
    ip('-n', ns.sender, 'addr', 'add', `10.79.${net}.1/24`, 'dev', dev);
    ip('-n', ns[viewer], 'addr', 'add', `10.79.${net}.2/24`, 'dev', 'kv');
    ip('-n', ns.sender, 'link', 'set', dev, 'up');
    ip('-n', ns[viewer], 'link', 'set', 'lo', 'up');
    ip('-n', ns[viewer], 'link', 'set', 'kv', 'up');
    // A default route, or Chromium finds no interface to gather candidates on.
    ip('-n', ns[viewer], 'route', 'add', 'default', 'via', `10.79.${net}.1`, 'dev', 'kv');
  }
  ip('-n', ns.sender, 'link', 'set', 'lo', 'up');
}

function limitA(rate) {
  tc('-n', ns.sender, 'qdisc', 'replace', 'dev', 'ksa', 'root', 'tbf', 'rate', rate, 'burst', limit.burst,
     'latency', limit.latency);
}

function removeNetwork() {
  for (const name of Object.values(ns)) {
    try {
      ip('netns', 'del', name);
    } catch (e) { /* not made */
    }
  }
}

// ---- the native sender, in its namespace ----
function startSender() {
  const child = spawn('ip', ['netns', 'exec', ns.sender, opts.sender], {stdio: ['pipe', 'pipe', 'inherit']});
  const sender = jsonLinePeer(child, {name: 'the sender'});
  const stats = async () => {
    const from = sender.events.length;
    sender.send({type: 'stats'});
    return sender.waitFor((m) => m.type === 'stats', 'statistics', 30000, from);
  };
  return {...sender, stats};
}

// ---- the viewers ----
async function launchViewer(name, dir) {
  const {browser} = await launchBrowser({
    executablePath: chromiumInNamespace(dir, ns[name]),
    args: [...VIEWER_FLAGS, '--disable-background-media-suspend', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  return browser;
}

async function connect(page, id, sender) {
  const offer = await page.evaluate(receiveOnlyOffer, {h264: true});
  await connectViewer(sender, page, {type: 'offer', id, sdp: offer});
}

async function viewerCounters(page) {
  return page.evaluate(async () => {
    const out = {frames: 0, keyframes: 0, qp: 0, audio: 0};
    (await window.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.frames = s.framesDecoded || 0;
        out.keyframes = s.keyFramesDecoded || 0;
        out.qp = s.qpSum || 0;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audio = s.packetsReceived || 0;
    });
    return out;
  });
}

// Datagrams the kernel of a viewer's namespace dropped because its socket's buffer was full: the
// viewer did not read them in time (a busy machine), after they left the sender.
function receiveBufferDrops(name) {
  const text = execFileSync('ip', ['netns', 'exec', ns[name], 'cat', '/proc/net/snmp'], {encoding: 'utf8'});
  const lines = text.split('\n').filter((l) => l.startsWith('Udp:'));
  const keys = lines[0].split(/\s+/), values = lines[1].split(/\s+/);
  return Number(values[keys.indexOf('RcvbufErrors')]) || 0;
}

// Samples once a second for `seconds`: each viewer's counters, what the sender sent it, the
// keyframes the encoder made and the encoded bytes.
async function measure(pages, sender, seconds) {
  const samples = [];
  for (let i = 0; i <= seconds; i++) {
    if (i) await sleep(1000);
    const st = await sender.stats();
    const s = {at: Date.now(), encoded: st.encodedBytes, frames: st.framesEncoded, keyframes: st.keyframes,
               peers: st.peers};
    for (const [name, page] of Object.entries(pages)) {
      s[name] = {...await viewerCounters(page), drops: receiveBufferDrops(name)};
    }
    samples.push(s);
  }
  const first = samples[0], last = samples[samples.length - 1];
  const secs = (last.at - first.at) / 1000;
  const out = {
    encodedMbps: (last.encoded - first.encoded) * 8 / secs / 1e6,
    encodedKeyframesPerSecond: (last.keyframes - first.keyframes) / secs,
  };
  if (process.env.KILU_TRACE) {
    const plis = Object.keys(pages).map(
        (n) => `${n} ${(last.peers[n] || {}).plis - (first.peers[n] || {}).plis} PLIs`);
    const targets = Object.keys(pages).map(
        (n) => `${n} target ${(((last.peers[n] || {}).target || 0) / 1e6).toFixed(2)}`);
    console.log(`  encoded ${((last.frames - first.frames) / secs).toFixed(1)} frames/s; ${
        plis.join(', ')}; ${targets.join(', ')}`);
  }
  for (const name of Object.keys(pages)) {
    const d = (k) => last[name][k] - first[name][k];
    const gaps = samples.slice(1).map((s, i) => s[name].frames - samples[i][name].frames);
    const audio = samples.slice(1).map(
        (s, i) => (s[name].audio - samples[i][name].audio) / ((s.at - samples[i].at) / 1000));
    const sent = (k) => ((last.peers[name] || {})[k] || 0) - ((first.peers[name] || {})[k] || 0);
    out[name] = {
      // Video bytes the sender sent the viewer per byte encoded: about 1 when it was sent every
      // frame (with its packets' headers), less for what the sender dropped on its behalf.
      sentShare: sent('bytesSent') / Math.max(1, last.encoded - first.encoded),
      // Of the packets the sender sent, those the viewer reported lost, and those its kernel dropped
      // on a full receive buffer.
      lostShare: sent('packetsLost') / Math.max(1, sent('packetsSent')),
      bufferDrops: d('drops'),
      fps: d('frames') / secs,
      keyframesPerSecond: d('keyframes') / secs,
      qp: d('frames') ? d('qp') / d('frames') : null,
      frozenSecondsPerMinute: gaps.filter((g) => g === 0).length * 60 / gaps.length,
      audioMin: Math.min(...audio),
      audioMean: d('audio') / secs,
    };
  }
  return out;
}

async function runSession(session, browsers) {
  const sender = startSender();
  const pages = {};
  try {
    sender.send({type: 'start', ...session, audio: true});
    await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start');
    const started = sender.events.find((m) => m.type === 'started');
    if (!started) throw new Error(`the session did not start: ${JSON.stringify(sender.events)}`);
    pages.b = await browsers.b.newPage();
    await connect(pages.b, 'b', sender);
    await sleep(10000);  // past the congestion controller's start
    const alone = await measure({b: pages.b}, sender, opts.seconds);
    pages.a = await browsers.a.newPage();
    await connect(pages.a, 'a', sender);
    await sleep(5000);
    const both = await measure({a: pages.a, b: pages.b}, sender, opts.seconds);
    return {session, alone, both};
  } finally {
    if (process.env.KILU_TRACE)
      console.log(`  states: ${
          JSON.stringify(sender.events.filter((m) => m.type === 'state' || m.type === 'event'))}`);
    for (const page of Object.values(pages)) await page.close().catch(() => {});
    sender.send({type: 'close'});
    await Promise.race([sender.exited, sleep(15000)]);
    sender.child.kill();
  }
}

const f1 = (v) => (v === null ? '–' : v.toFixed(1));
const f2 = (v) => v.toFixed(2);

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kilu-slow-viewer-'));
  removeNetwork();
  makeNetwork();
  const browsers = {};
  const failures = [];
  // Something to hear: quiet noise played through the benchmark's PulseAudio, which the monitor
  // broadcast captures like any application's audio.
  const noise = spawn(
      'sh', ['-c', 'exec pacat --rate=48000 --channels=2 --format=s16le --volume=2000 </dev/urandom'],
      {stdio: 'ignore'});
  try {
    browsers.a = await launchViewer('a', dir);
    browsers.b = await launchViewer('b', dir);
    console.log(`A behind tbf at ${limit.rates.join(', ')}, B unlimited; ${opts.seconds} s measured per phase`);
    console.log(
        '| session | A\'s link | viewers | B fps | B keyframes/s | encoder keyframes/s | B QP | B sent per encoded byte | B lost % (dropped by its kernel) | encoded Mbit/s | A fps | A keyframes/s | A frozen s per min | A audio packets/s (least in a second) |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (const rate of limit.rates) for (const session of sessions) {
      limitA(rate);
      const r = await runSession(session, browsers);
      const name = `${session.height}p${session.fps}, ${session.bitrate / 1e6} Mbit/s | ${rate}`;
      const {alone, both} = r;
      const b = (r) => `${f1(r.b.fps)} | ${f2(r.b.keyframesPerSecond)} | ${f2(r.encodedKeyframesPerSecond)} | ${
          f1(r.b.qp)} | ${f2(r.b.sentShare)} | ${f1(100 * r.b.lostShare)} (${r.b.bufferDrops})`;
      console.log(`| ${name} | B alone | ${b(alone)} | ${f2(alone.encodedMbps)} | – | – | – | – |`);
      console.log(
          `| ${name} | A and B | ${b(both)} | ${f2(both.encodedMbps)} | ${f1(both.a.fps)} | ${f2(both.a.keyframesPerSecond)} | ${
              f1(both.a.frozenSecondsPerMinute)} | ` +
          `${f1(both.a.audioMean)} (${f1(both.a.audioMin)}) |`);
      const expect = (ok, what) => {
        if (!ok) failures.push(`${name}: ${what}`);
      };
      // A frozen viewer decodes 0.1 to 0.3 frames a second; one kept moving, about one a second
      // (its keyframes are as large as its link carries in that time), so the floor sits between.
      expect(both.a.fps >= 0.5, `A decoded ${f2(both.a.fps)} frames/s`);
      expect(both.a.audioMin >= 20, `A's audio fell to ${f1(both.a.audioMin)} packets in a second`);
      // What the program controls for B, whatever the machine leaves the viewers: the keyframes the
      // encoder makes on A's behalf, and B's video sent whole (B's decoded frame rate, which a busy
      // machine takes from the viewer's decoding, is in the table above).
      expect(
          both.encodedKeyframesPerSecond <= alone.encodedKeyframesPerSecond + 0.5,
          `the encoder's keyframes/s ${f2(both.encodedKeyframesPerSecond)} against ${
              f2(alone.encodedKeyframesPerSecond)} with B alone`);
      expect(
          both.b.sentShare >= 0.9 * alone.b.sentShare,
          `B was sent ${f2(both.b.sentShare)} bytes per encoded byte against ${f2(alone.b.sentShare)} alone`);
      expect(
          Math.abs(both.encodedMbps * 1e6 - session.bitrate) <= 0.05 * session.bitrate,
          `encoded ${f2(both.encodedMbps)} Mbit/s`);
    }
  } finally {
    for (const b of Object.values(browsers)) await b.close().catch(() => {});
    noise.kill();
    removeNetwork();
    fs.rmSync(dir, {recursive: true, force: true});
  }
  if (failures.length) {
    console.log(`not as wanted:\n  ${failures.join('\n  ')}`);
    if (opts.check) process.exit(1);
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e.stack || e);
  removeNetwork();
  process.exit(1);
});

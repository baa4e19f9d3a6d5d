// The resume benchmark's driver, run by bench/resume-bench inside a network namespace with only
// `lo` and with DISPLAY set to the Xvfb screen that shows the pattern window.
//
// The program's native sender (bench/screen_share_sender) broadcasts to two headless Chromium
// viewers on loopback, each in a browser of its own, while bounded busy loops load the machine:
// the anchor, which runs throughout, and the sleeper, whose browser is frozen (SIGSTOP: a machine
// that stops) for each of the given durations in turn and then resumed (SIGCONT: it wakes). Both
// pages note when each frame is presented (requestVideoFrameCallback).
//
// It prints one row per resume: how long after the wake the sleeper's first frame came, and the
// freezes (presented frames more than `gap` ms apart) in the 10 s after that first frame, for the
// sleeper and for the anchor over the same seconds; then the sender's keyframes and the sleeper's
// congestion target meanwhile.
//
// Usage: node resume_bench.js <json options>, see bench/resume-bench.
'use strict';
const fs = require('fs');
const os = require('os');
const { spawn } = require('child_process');
const {
  VIEWER_FLAGS, sleep, launchBrowser, descendants, signalAll, jsonLinePeer, receiveOnlyOffer, connectViewer,
} = require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const kWatch = 10000;  // ms after the picture is back

function startLoad(count, seconds) {
  return Array.from({ length: count }, () =>
    spawn('timeout', [String(seconds), 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
}


// In the page: the wall-clock instant (ms) of every presented frame of its video.
async function recordFrames() {
  for (;;) {
    const video = document.querySelector('video');
    if (video) {
      window.frames_at = [];
      const note = () => {
        window.frames_at.push(performance.timeOrigin + performance.now());
        video.requestVideoFrameCallback(note);
      };
      video.requestVideoFrameCallback(note);
      return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Freezes among `frames` (sorted ms) from `from` to `to`: gaps longer than opts.gap, cut to the window.
function freezes(frames, from, to) {
  const inside = [from, ...frames.filter((t) => t > from && t < to), to];
  const out = [];
  for (let i = 1; i < inside.length; i++) {
    if (inside[i] - inside[i - 1] > opts.gap) out.push(Object.assign(Number(inside[i] - inside[i - 1]), { from: inside[i - 1] }));
  }
  return out;
}
const describe = (list) => (list.length
  ? `${list.length} | ${Math.round(Math.max(...list))} | ${Math.round(list.reduce((a, b) => a + b, 0))}`
  : '0 | – | 0');

async function main() {
  const load = startLoad(opts.load, 600);
  const child = spawn(opts.sender, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const sender = jsonLinePeer(child, { onMessage: (m) => { m.at = Date.now(); } });
  const browsers = [];
  try {
    sender.send({ type: 'start', height: opts.height, fps: opts.fps, bitrate: opts.bitrate, audio: false });
    const started = await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start', 60000);
    if (started.type !== 'started') throw new Error(`start: ${started.message}`);
    const pages = {};
    for (const id of ['anchor', 'sleeper']) {
      const b = await launchBrowser({ args: [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-background-media-suspend'] });
      browsers.push(b);
      const page = await b.browser.newPage();
      const offer = await page.evaluate(receiveOnlyOffer, { h264: true });
      await connectViewer(sender, page, { type: 'offer', id, sdp: offer }, { ms: 60000 });
      await page.evaluate(recordFrames);
      pages[id] = { page, pid: b.pid };
    }
    const stats = [];
    let polling = true;
    const poll = (async () => {
      while (polling) {
        const from = sender.events.length;
        sender.send({ type: 'stats' });
        const st = await sender.waitFor((m) => m.type === 'stats', 'statistics', 60000, from);
        stats.push(st);
        await sleep(250);
      }
    })();
    console.log(`${opts.load} busy loops; ${opts.height}p${opts.fps} at ${opts.bitrate / 1e6} Mbit/s; ` +
      `freezes are frames more than ${opts.gap} ms apart`);
    console.log('| freeze s | load | first frame after wake s | sleeper freezes in 10 s | longest ms | total ms | ' +
      'anchor freezes | longest ms | total ms | keyframes made | sleeper target Mbit/s (least, at end) |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|');
    await sleep(8000);
    {
      // Both viewers running: what the machine's load alone does to them.
      const from = Date.now();
      await sleep(kWatch + 500);
      const sleeper = await pages.sleeper.page.evaluate(() => window.frames_at);
      const anchor = await pages.anchor.page.evaluate(() => window.frames_at);
      console.log(`| none | ${os.loadavg()[0].toFixed(0)} | – | ${describe(freezes(sleeper, from, from + kWatch))} | ` +
        `${describe(freezes(anchor, from, from + kWatch))} | | |`);
    }
    const rows = [];
    for (const seconds of opts.freezes) {
      const pids = descendants(pages.sleeper.pid);
      signalAll(pids, 'SIGSTOP');
      await sleep(seconds * 1000);
      const woke = Date.now();
      signalAll(pids, 'SIGCONT');
      if (process.env.KILU_TRACE) console.log(`  woke at ${(woke / 1000).toFixed(3)}`);
      const loadAvg = os.loadavg()[0];
      // Its first new frame, then kWatch more.
      let first = null;
      const end = woke + 30000;
      while (!first && Date.now() < end) {
        await sleep(200);
        const frames = await pages.sleeper.page.evaluate(() => window.frames_at);
        first = frames.find((t) => t > woke + 50) || null;
      }
      if (!first) {
        console.log(`| ${seconds} | ${loadAvg.toFixed(0)} | none in 30 s | | | | | | | | |`);
        continue;
      }
      await sleep(first + kWatch + 500 - Date.now());
      const sleeper = await pages.sleeper.page.evaluate(() => window.frames_at);
      const anchor = await pages.anchor.page.evaluate(() => window.frames_at);
      const fs1 = freezes(sleeper, first, first + kWatch), fa = freezes(anchor, first, first + kWatch);
      const during = stats.filter((s) => s.at >= woke && s.at <= first + kWatch);
      const kf = during.length ? during[during.length - 1].keyframes - during[0].keyframes : 0;
      const targets = during.map((s) => ((s.peers || {}).sleeper || {}).target).filter((t) => t > 0);
      const tgt = targets.length ? `${(Math.min(...targets) / 1e6).toFixed(2)}, ${(targets[targets.length - 1] / 1e6).toFixed(2)}` : '–';
      rows.push({ seconds, fs1 });
      console.log(`| ${seconds} | ${loadAvg.toFixed(0)} | ${((first - woke) / 1000).toFixed(2)} | ${describe(fs1)} | ` +
        `${describe(fa)} | ${kf} | ${tgt} |`);
      if (process.env.KILU_TRACE) {
        console.log(`  sleeper gaps (from s after wake, ms): ${JSON.stringify(fs1.map((g) => [((g.from - woke) / 1000).toFixed(2), Math.round(g)]))}; anchor ${JSON.stringify(fa.map((g) => [((g.from - woke) / 1000).toFixed(2), Math.round(g)]))}; targets ${JSON.stringify(
          during.map((s) => [((s.at - woke) / 1000).toFixed(1), (((s.peers || {}).sleeper || {}).target / 1e6).toFixed(2), (((s.peers || {}).anchor || {}).target / 1e6).toFixed(2), s.keyframes]))}`);
      }
      await sleep(3000);
    }
    polling = false;
    await poll;
    const all = rows.flatMap((r) => r.fs1);
    console.log(`\nsleeper over ${rows.length} resumes: ${all.length} freezes, ${
      rows.filter((r) => r.fs1.length).length} resumes with any; longest ${all.length ? Math.round(Math.max(...all)) : 0} ms`);
  } finally {
    for (const p of load) p.kill();
    for (const b of browsers) {
      signalAll(descendants(b.pid), 'SIGCONT');
      await b.browser.close().catch(() => {});
    }
    sender.send({ type: 'close' });
    await Promise.race([sender.exited, sleep(20000)]);
    child.kill();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

// The glass-to-glass benchmark's driver, run by `bench/screen-share-bench --glass-to-glass` inside
// the same network namespace and on the same Xvfb screen as the screen-share benchmark.
//
// One broadcast of the program's media session (bench/screen_share_sender) to two headless Chromium
// viewers at once, one negotiating H.264 and one AV1, as the end-to-end test has them. Each viewer
// reads the time code the pattern window paints into every frame (the screen-share benchmark's
// viewer page) and so gives, for every frame it presents, the time from the paint (at most one
// redraw, 8.3 ms, before the capture took it) to the decoded frame on its screen, on the machine's
// one clock. Prints, per viewer and for both, the median and 95th percentile and the frames
// presented per frame requested, with the core count and the load.
//
// Usage: node glass_to_glass.js <json options>, see bench/screen-share-bench.
'use strict';
const os = require('os');
const { viewerOffer, viewerStats, startNative, VIEWER_ARGS } = require('./screen_share_bench.js');
const { VIEWER_FLAGS, sleep, launchBrowser, answerOffer, relayCandidates } = require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const SIZES = { '720p15': [720, 15, 2000000], '720p30': [720, 30, 4000000], '1080p30': [1080, 30, 8000000], '1080p60': [1080, 60, 12000000] };

const quantile = (xs, f) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor(f * xs.length))] : NaN);
const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');

async function main() {
  const [height, fps, bitrate] = SIZES[opts.size] || SIZES['720p30'];
  const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
  console.log(`glass to glass, ${opts.size}: cores ${os.cpus().length}, load ${load()} at start; ` +
    `${opts.seconds} s measured after ${opts.warmup} s of warm-up`);
  const { browser } = await launchBrowser({
    headless: true,
    args: [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-media-suspend', ...VIEWER_ARGS],
  });
  const sender = startNative();
  try {
    sender.send({ type: 'start', height, fps, bitrate });
    const started = await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start');
    if (started.type === 'error') throw new Error(started.message);
    const viewers = [];
    for (const [i, codec] of ['h264', 'av1'].entries()) {
      const page = await browser.newPage();
      const offer = await page.evaluate(viewerOffer, { codec, render: true });
      await answerOffer(sender, page, { type: 'offer', id: i, sdp: offer });
      viewers.push({ page, codec, id: i });
    }
    // Trickle both ways until both are connected.
    await relayCandidates(sender, viewers);
    for (const end = Date.now() + 30000; ;) {
      const stats = await Promise.all(viewers.map((v) => v.page.evaluate(viewerStats)));
      if (stats.every((s) => s.samples > 0)) break;
      if (Date.now() > end) throw new Error(`no time code read: ${JSON.stringify(stats)}`);
      await sleep(200);
    }
    await sleep(opts.warmup * 1000);
    const reset = () => { window.samples = []; window.frames = new Set(); window.bad = 0; };
    await Promise.all(viewers.map((v) => v.page.evaluate(reset)));
    const t0 = Date.now();
    await sleep(opts.seconds * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const rows = [];
    for (const v of viewers) {
      const stats = await v.page.evaluate(viewerStats);
      const samples = (await v.page.evaluate(() => window.samples)).sort((a, b) => a - b);
      rows.push({ name: `${v.codec} viewer (${stats.codec.replace('video/', '')} ${stats.width}x${stats.height})`, samples });
    }
    rows.push({ name: 'both', samples: rows.flatMap((r) => r.samples).sort((a, b) => a - b) });
    console.log('viewer                      median ms  p95 ms  frames/requested');
    for (const r of rows) {
      const per = r.name === 'both' ? r.samples.length / 2 : r.samples.length;
      console.log(`${r.name.padEnd(27)} ${fmt(quantile(r.samples, 0.5)).padStart(9)} ${fmt(quantile(r.samples, 0.95)).padStart(7)}` +
        ` ${fmt(per / (fps * elapsed), 3).padStart(17)}`);
    }
    console.log(`load ${load()} at the end. Glass to glass: from the paint of the time code (the capture takes ` +
      'it at most 8.3 ms later) to the presentation of the decoded frame in the viewer.');
  } finally {
    sender.send({ type: 'close' });
    await Promise.race([sender.exited, sleep(5000)]);
    sender.child.kill();
    await browser.close().catch(() => {});
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

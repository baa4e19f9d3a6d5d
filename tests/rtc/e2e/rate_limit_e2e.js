// Congestion control against a real bottleneck: our stack (rtc_peer_tool, a 4 Mbit/s session
// with the controller and pacer) in one network namespace, headless Chromium in another, joined
// by a veth pair whose sending side is limited to 2 Mbit/s by a token-bucket filter (tbf).
// The controller's target must settle between 0.8 and 2.2 Mbit/s within 10 s of the media
// starting, audio must keep flowing, the round-trip time must stay bounded, and the target must
// climb back once the limit is lifted.
//
// Needs root, iproute2 and the tbf queueing discipline. Without them the test is skipped, or
// fails when CI=true.
// Usage: node rate_limit_e2e.js <peer-tool>
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {
  VIEWER_FLAGS, sleep, launchBrowser, chromiumInNamespace, jsonLinePeer, receiveOnlyOffer, connectViewer,
} = require('../../support/chromium_viewer.js');

const SKIP = 77;
const [toolPath] = process.argv.slice(2);
const tag = `kilu${process.pid % 100000}`;
const nsSender = `${tag}-s`;
const nsViewer = `${tag}-v`;
const limit = { rate: '2mbit', burst: '16kb', latency: '100ms' };

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'pipe'] });

function makeNetwork() {
  ip('netns', 'add', nsSender);
  ip('netns', 'add', nsViewer);
  ip('link', 'add', 'ks', 'netns', nsSender, 'type', 'veth', 'peer', 'name', 'kv', 'netns', nsViewer);
  ip('-n', nsSender, 'addr', 'add', '10.77.0.1/24', 'dev', 'ks');
  ip('-n', nsViewer, 'addr', 'add', '10.77.0.2/24', 'dev', 'kv');
  for (const [ns, dev, peer] of [[nsSender, 'ks', '10.77.0.2'], [nsViewer, 'kv', '10.77.0.1']]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'link', 'set', dev, 'up');
    // A default route, or Chromium finds no interface to gather candidates on.
    ip('-n', ns, 'route', 'add', 'default', 'via', peer, 'dev', dev);
  }
  tc('-n', nsSender, 'qdisc', 'add', 'dev', 'ks', 'root', 'tbf', 'rate', limit.rate, 'burst', limit.burst,
     'latency', limit.latency);
}

function removeNetwork() {
  for (const ns of [nsSender, nsViewer]) {
    try { ip('netns', 'del', ns); } catch (e) { /* not made */ }
  }
}

// Whether this machine can run the test at all: root, iproute2, network namespaces and tbf.
function requirementsMissing() {
  if (process.getuid && process.getuid() !== 0) return 'not root';
  try {
    makeNetwork();
  } catch (e) {
    return `cannot make the namespaces or the tbf limit: ${(e.stderr || e.message).toString().trim()}`;
  } finally {
    removeNetwork();
  }
  return null;
}

async function main() {
  const missing = requirementsMissing();
  if (missing) {
    if (process.env.CI === 'true') throw new Error(`requirements missing: ${missing}`);
    console.log(`skipped: ${missing}`);
    process.exit(SKIP);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kilu-rtc-rate-'));
  makeNetwork();
  let browser = null;
  let tool = null;
  try {
    // Chromium runs inside the viewer's namespace; Playwright talks to it over its pipe.
    ({ browser } = await launchBrowser({ executablePath: chromiumInNamespace(dir, nsViewer), args: VIEWER_FLAGS }));
    const child = spawn('ip', ['netns', 'exec', nsSender, toolPath], { stdio: ['pipe', 'pipe', 'inherit'] });
    const targets = [];  // [ms since media start, bit/s]
    let mediaStart = null;
    // The controller's targets are kept apart from the other lines.
    tool = jsonLinePeer(child, {
      name: 'the tool',
      onMessage: (msg) => {
        if (msg.type !== 'target') return true;
        if (mediaStart !== null) targets.push([Date.now() - mediaStart, msg.bps]);
        if (process.env.KILU_TRACE) console.log(JSON.stringify(msg));
        return false;
      },
    });
    const { send, waitFor } = tool;

    const page = await browser.newPage();
    const offer = await page.evaluate(receiveOnlyOffer);
    await connectViewer(tool, page, { type: 'offer', sdp: offer, codec: 'h264', sessionBps: 4000000 }, {
      check: (answer) => {
        if (!answer.sdp.includes('transport-wide-cc-extensions-01')) throw new Error('the answer has no transport-wide extension');
      },
    });
    await waitFor((m) => m.type === 'state' && m.state === 'connected', 'connected state from the tool');
    mediaStart = Date.now();

    // Once a second: the browser's view (bytes, audio, round trip) beside the controller's target.
    const samples = [];
    const sample = async () => {
      const s = await page.evaluate(async () => {
        const out = {};
        (await window.pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp') out[r.kind] = { bytes: r.bytesReceived, packets: r.packetsReceived, lost: r.packetsLost, frames: r.framesDecoded };
          if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') out.rtt = r.currentRoundTripTime;
        });
        return out;
      });
      s.at = Date.now() - mediaStart;
      s.target = targets.length ? targets[targets.length - 1][1] : null;
      samples.push(s);
    };
    const mbit = (v) => (v / 1e6).toFixed(2);
    const rateBetween = (a, b, kind, field) => {
      const first = a[kind] ? a[kind][field] : 0;
      return ((b[kind] ? b[kind][field] : 0) - first) / ((b.at - a.at) / 1000);
    };

    for (let i = 0; i < 20; i++) { await sleep(1000); await sample(); }
    const settled = targets.filter(([at]) => at >= 10000);
    const limited = samples.filter((s) => s.at >= 10000);
    const figures = {
      limit: limit.rate,
      targetMin: Math.min(...settled.map(([, v]) => v)),
      targetMax: Math.max(...settled.map(([, v]) => v)),
      received: rateBetween(limited[0], limited[limited.length - 1], 'video', 'bytes') * 8 +
                rateBetween(limited[0], limited[limited.length - 1], 'audio', 'bytes') * 8,
      audioPacketsPerSecond: rateBetween(limited[0], limited[limited.length - 1], 'audio', 'packets'),
      rttMax: Math.max(...limited.map((s) => s.rtt || 0)),
      framesDecoded: limited[limited.length - 1].video ? limited[limited.length - 1].video.frames : 0,
    };
    console.log(`limited to ${limit.rate}: target ${mbit(figures.targetMin)}..${mbit(figures.targetMax)} Mbit/s from 10 s to 20 s, ` +
                `received ${mbit(figures.received)} Mbit/s, audio ${figures.audioPacketsPerSecond.toFixed(1)} packets/s, ` +
                `round trip at most ${(figures.rttMax * 1000).toFixed(0)} ms, ${figures.framesDecoded} frames decoded`);
    console.log(`targets (s, Mbit/s): ${targets.filter((_, i) => i % 5 === 0).map(([at, v]) => `${(at / 1000).toFixed(1)}:${mbit(v)}`).join(' ')}`);
    if (settled.length < 20) throw new Error(`too few targets reported: ${settled.length}`);
    if (figures.targetMin < 0.8e6 || figures.targetMax > 2.2e6) throw new Error('the target did not settle between 0.8 and 2.2 Mbit/s within 10 s');
    if (figures.audioPacketsPerSecond < 40) throw new Error('audio did not keep flowing');
    for (let i = 1; i < limited.length; i++)
      if (!(rateBetween(limited[i - 1], limited[i], 'audio', 'packets') > 20)) throw new Error(`audio stalled near ${limited[i].at} ms`);
    if (!(figures.rttMax > 0 && figures.rttMax < 0.4)) throw new Error('the round-trip time was not bounded');

    // Lift the limit: the estimate climbs back.
    tc('-n', nsSender, 'qdisc', 'del', 'dev', 'ks', 'root');
    const lifted = Date.now() - mediaStart;
    let climbed = null;
    // Then a few seconds more, to report how far it went.
    for (let i = 0; i < 30 && climbed === null; i++) {
      await sleep(500);
      const above = targets.find(([at, v]) => at > lifted && v >= 2.5e6);
      if (above) climbed = above[0] - lifted;
    }
    if (climbed !== null) await sleep(5000);
    const best = Math.max(...targets.filter(([at]) => at > lifted).map(([, v]) => v));
    console.log(`limit lifted: target reached ${mbit(best)} Mbit/s` + (climbed !== null ? `, 2.5 Mbit/s after ${(climbed / 1000).toFixed(1)} s` : ''));
    if (climbed === null) throw new Error('the target did not climb back above 2.5 Mbit/s within 15 s');

    await page.evaluate(() => window.pc.close());
    send({ type: 'close' });
    await waitFor((m) => m.type === 'closed', 'closed from the tool', 15000);
  } finally {
    if (tool) tool.child.kill();
    if (browser) await browser.close();
    removeNetwork();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); removeNetwork(); process.exit(1); });

// Headless Chromium creates a receive-only offer; our stack (rtc_peer_tool) answers and streams
// a synthetic source. Chromium's statistics must show decoded video at the source's size, audio,
// our sender reports and a round-trip time; then both sides close.
// Usage: node webrtc_e2e.js <peer-tool> <h264|av1> [turn|kill|freeze]
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { VIEWER_FLAGS, sleep, launchBrowser, jsonLinePeer, receiveOnlyOffer, connectViewer } =
  require('../../support/chromium_viewer.js');

const [toolPath, codec, mode] = process.argv.slice(2);
const deadline = (ms) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startTurn(dir) {
  const port = await freePort();
  const turn = spawn('turnserver', [
    '-n', '--listening-ip=127.0.0.1', `--listening-port=${port}`, '--relay-ip=127.0.0.1',
    '--min-port=49200', '--max-port=49400', '--lt-cred-mech', '--user=kilu:segredo-de-teste',
    '--realm=kilu.test', '--no-tls', '--no-dtls', '--no-cli', '--allow-loopback-peers',
    `--pidfile=${dir}/turn.pid`, `--log-file=${dir}/turn.log`, '--simple-log', '--no-stdout-log',
  ], { stdio: 'ignore' });
  // Wait until it answers on its port (TCP listener opens with the UDP one).
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return { turn, servers: [{ urls: [`turn:127.0.0.1:${port}?transport=udp`], username: 'kilu', credential: 'segredo-de-teste' }] };
}

// The browser and every process under it, so that the whole viewer can be stopped at once.
function browserProcesses() {
  const children = (pid) => {
    try {
      return execFileSync('pgrep', ['-P', String(pid)]).toString().trim().split(/\s+/).map(Number);
    } catch {
      return [];  // pgrep finds none
    }
  };
  const browsers = execFileSync('pgrep', ['-P', String(process.pid), 'chromium']).toString().trim().split(/\s+/).map(Number);
  const all = [];
  for (const queue = [...browsers]; queue.length;) {
    const pid = queue.shift();
    all.push(pid);
    queue.push(...children(pid));
  }
  return all;
}

// A viewer that stops answering (every process of its browser stopped, as a frozen machine would)
// is "disconnected" while consent lasts. Stopped for 20 s it comes back by itself: "connected" and
// decoding again, without a new offer. Stopped for 40 s its consent expires (30 s without an
// answer): "failed", and its ICE state stays "failed" when it answers again.
async function freezeViewer(page, events, waitFor) {
  const decoded = () => page.evaluate(async () => {
    let n = 0;
    (await window.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded; });
    return n;
  });
  const until = async (what, pred, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      if (await pred()) return;
      if (Date.now() > end) throw new Error(`${what}; tool said: ${JSON.stringify(events)}`);
      await sleep(250);
    }
  };
  await until('no frames before the freeze', async () => (await decoded()) >= 10, 30000);
  const stopFor = async (ms) => {
    const pids = browserProcesses();
    const stoppedAt = Date.now();
    for (const pid of pids) process.kill(pid, 'SIGSTOP');
    await sleep(ms);
    for (const pid of pids) process.kill(pid, 'SIGCONT');
    return stoppedAt;
  };
  const since = (at) => events.filter((m) => m.received >= at);
  const states = (at, type = 'state') => since(at).filter((m) => m.type === type).map((m) => m.state);

  // 20 s: kept.
  let stoppedAt = await stopFor(20000);
  const continuedAt = Date.now();
  if (!states(stoppedAt).includes('disconnected') || states(stoppedAt).includes('failed'))
    throw new Error(`a viewer stopped for 20 s: ${JSON.stringify(since(stoppedAt))}`);
  await waitFor((m) => m.received >= continuedAt && m.type === 'state' && m.state === 'connected',
                'connected again after the freeze', 20000);
  const before = await decoded();
  await until('no frames decoded after the freeze', async () => (await decoded()) >= before + 30, 20000);
  console.log(`ok: freeze 20 s: ${JSON.stringify(states(stoppedAt))}, decoding again`);

  // 40 s: freed.
  stoppedAt = await stopFor(40000);
  const failed = since(stoppedAt).find((m) => m.type === 'state' && m.state === 'failed');
  if (!failed) throw new Error(`a viewer stopped for 40 s was kept: ${JSON.stringify(since(stoppedAt))}`);
  const after = failed.received - stoppedAt;
  // The last consent answer came at most some 6 s before the stop.
  if (after < 22000) throw new Error(`failed after ${after} ms, before consent expired`);
  await sleep(5000);  // the viewer answers again: nothing comes back
  const ice = states(failed.received, 'ice');
  if (ice.some((s) => s !== 'failed') || states(failed.received).some((s) => s !== 'failed'))
    throw new Error(`after "failed": ${JSON.stringify(since(failed.received))}`);
  console.log(`ok: freeze 40 s: failed after ${after} ms, ICE after it ${JSON.stringify(ice)}`);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kilu-rtc-e2e-'));
  let turn = null;
  let iceServers = [];
  if (mode === 'turn') {
    const t = await startTurn(dir);
    turn = t.turn;
    iceServers = t.servers;
  }
  const { browser } = await launchBrowser({ args: VIEWER_FLAGS });
  const child = spawn(toolPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const tool = jsonLinePeer(child, {
    name: 'the tool',
    onMessage: (msg) => { msg.received = Date.now(); },
  });
  const { events, send, waitFor } = tool;

  try {
    const page = await browser.newPage();
    const offer = await page.evaluate(receiveOnlyOffer, { iceServers, relay: mode === 'turn' });
    // Trickle both ways until connected; through the relay only our relayed candidates count.
    await connectViewer(tool, page, { type: 'offer', sdp: offer, codec, iceServers, relayOnly: mode === 'turn' }, {
      accept: (c) => mode !== 'turn' || c.candidate.includes(' typ relay'),
    });
    await waitFor((m) => m.type === 'state' && m.state === 'connected', 'connected state from the tool');

    if (mode === 'kill') {
      // The viewer vanishes without a word: its browser is killed. Our side must notice it:
      // "disconnected" first, then "failed" once consent expired (30 s without its RTCP).
      await new Promise((r) => setTimeout(r, 2000));
      const pids = require('child_process').execFileSync('pgrep', ['-P', String(process.pid), 'chromium'])
        .toString().trim().split(/\s+/).map(Number);
      const killedAt = Date.now();
      for (const pid of pids) process.kill(pid, 'SIGKILL');
      const disconnected = await waitFor((m) => m.type === 'state' && m.state === 'disconnected', 'disconnected', 20000);
      const failed = await waitFor((m) => m.type === 'state' && m.state === 'failed', 'failed', 45000);
      const [d, f] = [disconnected.received - killedAt, failed.received - killedAt];
      console.log(`ok: kill: disconnected after ${d} ms, failed after ${f} ms`);
      if (f < d || f > 40000) throw new Error('consent loss noticed out of order or too late');
      return;
    }

    if (mode === 'freeze') {
      await freezeViewer(page, events, waitFor);
      return;
    }

    // Wait for the statistics to show everything.
    const want = codec === 'av1' ? 'video/AV1' : 'video/H264';
    let last = null;
    const statsEnd = Date.now() + 45000;
    for (;;) {
      last = await page.evaluate(async () => {
        const out = {};
        (await window.pc.getStats()).forEach((s) => { out[s.id] = s; });
        return out;
      });
      const all = Object.values(last);
      const video = all.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
      const audio = all.find((s) => s.type === 'inbound-rtp' && s.kind === 'audio');
      const remoteOut = all.filter((s) => s.type === 'remote-outbound-rtp');
      const pair = all.find((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded');
      const videoCodec = video && last[video.codecId];
      const ok = video && video.framesDecoded >= 30 && video.frameWidth === 320 && video.frameHeight === 240 &&
        videoCodec && videoCodec.mimeType === want &&
        audio && audio.totalSamplesReceived > 48000 &&
        remoteOut.length >= 2 && remoteOut.every((r) => r.reportsSent >= 1) &&
        remoteOut.some((r) => typeof r.roundTripTime === 'number') &&
        pair && typeof pair.currentRoundTripTime === 'number';
      if (ok) {
        if (mode === 'turn') {
          const local = last[pair.localCandidateId];
          if (!local || local.candidateType !== 'relay') throw new Error('the pair does not use the relay');
        }
        console.log(`ok: ${codec}${mode ? ' ' + mode : ''}: ${video.framesDecoded} frames ${video.frameWidth}x${video.frameHeight}, ` +
                    `${audio.totalSamplesReceived} audio samples, rtt ${pair.currentRoundTripTime}`);
        break;
      }
      if (Date.now() > statsEnd) throw new Error(`statistics incomplete: ${JSON.stringify(all.filter((s) => /rtp|pair|codec/.test(s.type)))}`);
      await new Promise((r) => setTimeout(r, 500));
    }

    // Our side read the browser's receiver reports: no loss on loopback, and a round-trip time
    // from our sender reports, for both streams.
    const reportsEnd = Date.now() + 15000;
    for (;;) {
      events.splice(0, events.length, ...events.filter((m) => m.type !== 'reports'));
      send({ type: 'reports' });
      const r = (await waitFor((m) => m.type === 'reports', 'reports')).streams;
      const ok = ['1001', '1002'].every((ssrc) => r[ssrc] && r[ssrc].reports >= 1 &&
        typeof r[ssrc].roundTripTime === 'number' && r[ssrc].roundTripTime < 1 && r[ssrc].fractionLost === 0);
      if (ok) break;
      if (Date.now() > reportsEnd) throw new Error(`receiver reports incomplete: ${JSON.stringify(r)}`);
      await new Promise((res) => setTimeout(res, 500));
    }

    // Our statistics in the W3C form: every kind the program reads, timestamps in seconds since
    // the epoch, ids that lead to their entries, and figures that agree with the browser's.
    {
      events.splice(0, events.length, ...events.filter((m) => m.type !== 'stats'));
      send({ type: 'stats' });
      const report = (await waitFor((m) => m.type === 'stats', 'stats')).report;
      if (process.env.KILU_PRINT_STATS) console.log(JSON.stringify(report, null, 2));
      const all = Object.values(report);
      const of = (type) => all.filter((s) => s.type === type);
      for (const type of ['peer-connection', 'transport', 'candidate-pair', 'local-candidate', 'remote-candidate',
                          'certificate', 'codec', 'media-source', 'outbound-rtp', 'remote-inbound-rtp']) {
        if (!of(type).length) throw new Error(`no ${type} in our statistics: ${JSON.stringify(report)}`);
      }
      const now = Date.now() / 1000;
      for (const s of all) {
        if (!(Math.abs(s.timestamp - now) < 30)) throw new Error(`timestamp not in seconds: ${JSON.stringify(s)}`);
        for (const [k, v] of Object.entries(s))
          if (k.endsWith('Id') && k !== 'id' && !report[v]) throw new Error(`${s.id}.${k} leads nowhere`);
      }
      const videoOut = of('outbound-rtp').find((s) => s.kind === 'video');
      const inVideo = Object.values(last).find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
      if (!videoOut || videoOut.packetsSent < inVideo.packetsReceived || report[videoOut.codecId].mimeType !== want)
        throw new Error(`video outbound-rtp does not match the browser: ${JSON.stringify(videoOut)}`);
      if (of('certificate').length !== 2 || report[of('transport')[0].selectedCandidatePairId].state !== 'succeeded')
        throw new Error(`transport incomplete: ${JSON.stringify(of('transport'))}`);
      if (!of('remote-inbound-rtp').some((s) => typeof s.roundTripTime === 'number'))
        throw new Error('no round-trip time in remote-inbound-rtp');
    }

    // Both sides close cleanly.
    await page.evaluate(() => window.pc.close());
    send({ type: 'close' });
    await waitFor((m) => m.type === 'closed', 'closed from the tool', 15000);
    const code = await Promise.race([tool.exited, deadline(15000)]);
    if (code !== 0) throw new Error(`tool exited with ${code}`);
    const states = events.filter((m) => m.type === 'state').map((m) => m.state);
    if (states[states.length - 1] !== 'closed') throw new Error(`last state ${states}`);
  } finally {
    child.kill();
    await browser.close().catch(() => {});
    if (turn) turn.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

// End to end: the program's media session (session_tool: its media state, broadcast start, answer
// and peer commands, with the real capture, encoders and audio) answers headless Chromium viewers.
// The screen shows colour bars and a tone player plays through PulseAudio (run under with-xvfb and
// with-pulse). In order:
//   - an H.264 viewer and an AV1 viewer (each in a browser of its own) decode the bars, checked by a
//     pixel probe of the video drawn to a canvas, and hear the tone (WebAudio analyser); the
//     diagnostics switch gives its events;
//   - the table holds 13 peers at most: 11 more peers fill it, the 14th is refused with the
//     program's sentence, then the 11 are closed;
//   - a quality change mid-stream: both viewers go on decoding, at the new size;
//   - the AV1 viewer closes its connection: its entry goes, the H.264 viewer goes on;
//   - a third viewer joins in the second browser, which is then killed (SIGKILL): its entry goes
//     within the stack's consent time (30 s);
//   - a fourth viewer's browser is killed while it joins (answered, before its candidates came):
//     its entry goes within the same time;
//   - the stop: the remaining viewer's connection ends.
// Usage: node session_e2e.js <session-tool> <tone-player>
'use strict';
const { spawn } = require('child_process');
const { VIEWER_FLAGS, sleep, launchBrowser, jsonLinePeer, connectViewer } = require('../../support/chromium_viewer.js');

const [toolPath, tonePath] = process.argv.slice(2);
const log = (text) => console.log(`${((Date.now() - started) / 1000).toFixed(1).padStart(5)} s  ${text}`);
const started = Date.now();

// ---- the session tool ----
function startTool() {
  const child = spawn(toolPath, ['--media-diagnostics'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const tool = jsonLinePeer(child, { name: 'the session tool' });
  // One command and its one answer line.
  const request = (msg, ms = 30000) => {
    const from = tool.events.length;
    tool.send(msg);
    const id = msg.id || '';
    return tool.waitFor((m) => ((m.type === 'done' || m.type === 'error') && m.of === msg.type && m.id === id) ||
      (msg.type === 'offer' && m.type === 'answer' && m.id === id) || (msg.type === 'start' && m.type === 'started'),
    `answer to ${msg.type} ${id}`, ms, from);
  };
  return { ...tool, request };
}

// ---- viewers ----
// The viewers play into no sound server: what they hear must not reach the one the session
// records from.
const launchViewerBrowser = () => launchBrowser({
  env: { ...process.env, PULSE_SERVER: 'unix:/nonexistent' },
  args: [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--disable-background-media-suspend'],
});

// In the viewer's page: a receive-only offer with one video codec, the probe of the bars on every
// presented frame, and the tone's loudness.
async function viewerOffer(mime) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === mime &&
    (mime !== 'video/H264' || /packetization-mode=1/.test(c.sdpFmtpLine || '')));
  video.setCodecPreferences(codecs);
  window.frames = { presented: 0, bars: 0, size: '' };
  window.loud = 0;
  // The window of bars covers 960 x 540 of the 1920 x 1080 screen from its top left corner; the
  // bars are 120 pixels wide there: white, yellow, cyan, green, magenta, red, blue, black.
  const bars = [[255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255]];
  pc.ontrack = (e) => {
    const stream = new MediaStream([e.track]);
    if (e.track.kind === 'audio') {
      // Chromium hands remote audio to WebAudio only while a media element plays it too.
      const audio = new Audio();
      audio.muted = true;
      audio.srcObject = stream;
      audio.play().catch(() => {});
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      context.createMediaStreamSource(stream).connect(analyser);
      const samples = new Float32Array(analyser.fftSize);
      setInterval(() => {
        analyser.getFloatTimeDomainData(samples);
        let sum = 0;
        for (const s of samples) sum += s * s;
        if (Math.sqrt(sum / samples.length) > 0.05) window.loud++;
      }, 100);
      return;
    }
    const el = document.createElement('video');
    el.muted = true;
    el.autoplay = true;
    el.srcObject = stream;
    document.body.appendChild(el);
    el.play().catch(() => {});
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const probe = (now, meta) => {
      const w = meta.width, h = meta.height;
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      ctx.drawImage(el, 0, 0, w, h);
      const y = Math.round(270 * h / 1080);
      const row = ctx.getImageData(0, y, w, 1).data;
      const ok = bars.every((want, i) => {
        const x = Math.round((i + 1.5) * 120 * w / 1920);
        return want.every((v, c) => Math.abs(row[x * 4 + c] - v) < 70);
      });
      window.frames.presented++;
      if (ok) window.frames.bars++;
      window.frames.size = `${w}x${h}`;
      el.requestVideoFrameCallback(probe);
    };
    el.requestVideoFrameCallback(probe);
  };
  await pc.setLocalDescription();
  return pc.localDescription.sdp;
}

async function connect(tool, browser, id, mime) {
  const page = await browser.newPage();
  const offer = await page.evaluate(viewerOffer, mime);
  await connectViewer(tool, page, { type: 'offer', id, sdp: offer });
  return { page, id, mime, offer };
}

const look = (viewer) => viewer.page.evaluate(async () => {
  let codec = '';
  const stats = await window.pc.getStats();
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video' && s.codecId && stats.get(s.codecId)) codec = stats.get(s.codecId).mimeType;
  });
  return { ...window.frames, loud: window.loud, codec, state: window.pc.connectionState };
});

// Waits until the viewer has shown `count` more frames with the bars (at `size` when given) and,
// when asked, heard the tone for a second more.
async function decodes(viewer, { count = 10, size = '', hears = false, ms = 45000 } = {}) {
  const start = await look(viewer);
  const end = Date.now() + ms;
  for (;;) {
    const now = await look(viewer);
    const ok = now.codec === viewer.mime && now.bars - start.bars >= count && (!size || now.size === size) &&
      (!hears || now.loud - start.loud >= 10);
    if (ok) return now;
    if (Date.now() > end) throw new Error(`viewer ${viewer.id} (${viewer.mime}) does not decode${hears ? ' or hear' : ''}: before ${JSON.stringify(start)}, now ${JSON.stringify(now)}`);
    await sleep(250);
  }
}

// Whether the session's peer table still holds the peer: its statistics answer, or "Conexão
// indisponível".
async function inTable(tool, id) {
  const r = await tool.request({ type: 'stats', id });
  if (r.type === 'done') return true;
  if (r.message !== 'Conexão indisponível') throw new Error(`statistics of ${id}: ${r.message}`);
  return false;
}

async function main() {
  const tone = spawn(tonePath, ['440', '0.4'], { stdio: 'ignore' });
  const tool = startTool();
  const browsers = [];
  try {
    const start = await tool.request({ type: 'start', resolution: 720, fps: 15, bitrate: 2000000 }, 60000);
    if (start.type !== 'started') throw new Error(`start: ${start.message}`);
    log(`session ${start.session} started`);
    browsers.push(await launchViewerBrowser(), await launchViewerBrowser());
    log('viewers\' browsers started');

    const a = await connect(tool, browsers[0].browser, 'viewer-a', 'video/H264');
    const b = await connect(tool, browsers[1].browser, 'viewer-b', 'video/AV1');
    log('both viewers connected');
    for (const v of [a, b]) {
      const seen = await decodes(v, { size: '1280x720', hears: true });
      log(`${v.id} decodes ${seen.codec} bars at ${seen.size} and hears the tone (${seen.bars} of ${seen.presented} frames probed right)`);
    }
    await tool.waitFor((m) => m.type === 'event' && m.event.kind === 'capture-policy', 'capture-policy event');
    await tool.waitFor((m) => m.type === 'event' && m.event.kind === 'capture-stats' && / peers=2$/.test(m.event.message),
      'capture-stats event with two peers');

    // 13 peers at most: 11 more fill the table, the 14th is refused.
    const fillers = Array.from({ length: 11 }, (_, i) => `filler-${i + 1}`);
    for (const id of fillers) {
      const r = await tool.request({ type: 'offer', id, sdp: a.offer });
      if (r.type !== 'answer') throw new Error(`${id}: ${r.message}`);
    }
    const refused = await tool.request({ type: 'offer', id: 'viewer-14', sdp: a.offer });
    if (refused.type !== 'error' || refused.message !== 'Limite de espectadores atingido')
      throw new Error(`the 14th peer: ${JSON.stringify(refused)}`);
    for (const id of fillers) {
      const r = await tool.request({ type: 'close_peer', id });
      if (r.type !== 'done') throw new Error(`close ${id}: ${r.message}`);
    }
    log('the 14th peer is refused with "Limite de espectadores atingido"');

    // A quality change mid-stream: both go on, at the new size.
    const q = await tool.request({ type: 'quality', resolution: 1080, fps: 15, bitrate: 3000000 });
    if (q.type !== 'done') throw new Error(`quality: ${q.message}`);
    for (const v of [a, b]) {
      const seen = await decodes(v, { size: '1920x1080' });
      log(`${v.id} decodes at ${seen.size} after the quality change`);
    }

    // The AV1 viewer closes: its entry goes, the other viewer is unaffected.
    await b.page.evaluate(() => window.pc.close());
    const closeEnd = Date.now() + 20000;
    while (await inTable(tool, b.id)) {
      if (Date.now() > closeEnd) throw new Error('the closed viewer stays in the peer table');
      await sleep(250);
    }
    await decodes(a, { count: 15 });
    log(`${b.id} closed and left the table; ${a.id} goes on decoding`);

    // A viewer whose browser is killed leaves within the stack's consent time.
    const c = await connect(tool, browsers[1].browser, 'viewer-c', 'video/AV1');
    await decodes(c);
    const killedAt = Date.now();
    process.kill(browsers[1].pid, 'SIGKILL');
    browsers.pop();
    while (await inTable(tool, c.id)) {
      if (Date.now() - killedAt > 45000) throw new Error('the killed viewer stays in the peer table');
      await sleep(500);
    }
    const states = tool.events.filter((m) => m.type === 'state' && m.id === c.id).map((m) => m.state);
    const kinds = tool.events.filter((m) => m.type === 'event').map((m) => m.event.kind).filter((k) => k !== 'capture-stats');
    log(`${c.id}'s browser killed: its entry left after ${((Date.now() - killedAt) / 1000).toFixed(1)} s ` +
      `(its states: ${states.join(', ')}; session events: ${kinds.join(', ')})`);
    await decodes(a, { count: 15 });

    // A viewer that goes away while it joins leaves within the same time.
    const joining = await launchViewerBrowser();
    const d = { page: await joining.browser.newPage(), id: 'viewer-d' };
    const dOffer = await d.page.evaluate(viewerOffer, 'video/H264');
    // Answered, but gone before the answer reaches its page and before any of its candidates
    // reaches the program: the connection never even checks a pair.
    const dAnswer = await tool.request({ type: 'offer', id: d.id, sdp: dOffer });
    if (dAnswer.type !== 'answer') throw new Error(`${d.id}: ${dAnswer.message}`);
    const joinKilledAt = Date.now();
    process.kill(joining.pid, 'SIGKILL');
    await joining.browser.close().catch(() => {});
    while (await inTable(tool, d.id)) {
      if (Date.now() - joinKilledAt > 45000) throw new Error('the viewer killed while it joined stays in the peer table');
      await sleep(500);
    }
    const dStates = tool.events.filter((m) => m.type === 'state' && m.id === d.id).map((m) => m.state);
    log(`${d.id}'s browser killed while it joined: its entry left after ${((Date.now() - joinKilledAt) / 1000).toFixed(1)} s ` +
      `(its states: ${dStates.join(', ')})`);
    await decodes(a, { count: 15 });

    // The stop: the remaining viewer's connection ends.
    const stopped = await tool.request({ type: 'stop' });
    if (stopped.type !== 'done') throw new Error(`stop: ${stopped.message}`);
    const endEnd = Date.now() + 20000;
    for (;;) {
      const now = await look(a);
      if (now.state !== 'connected' && now.state !== 'connecting') {
        log(`stopped: ${a.id}'s connection is ${now.state}`);
        break;
      }
      if (Date.now() > endEnd) throw new Error(`after the stop ${a.id}'s connection is still ${now.state}`);
      await sleep(250);
    }
    tool.send({ type: 'close' });
    await tool.waitFor((m) => m.type === 'closed', 'closed', 20000);
    const code = await Promise.race([tool.exited, sleep(15000).then(() => 'timeout')]);
    if (code !== 0) throw new Error(`the session tool ended with ${code}`);
    log('ok');
  } finally {
    tool.child.kill();
    tone.kill('SIGKILL');
    for (const b of browsers) await b.browser.close().catch(() => {});
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

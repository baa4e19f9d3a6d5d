// Headless Chromium viewers of a native sender, for the end-to-end tests and the benchmarks.
//
// The sender is a child process that speaks one JSON message a line: it takes {type: "offer",
// sdp, id?} and {type: "candidate", candidate, id?} on its standard input and writes
// {type: "answer", sdp, id?}, {type: "error", message, id?} and {type: "candidate", candidate, id?}
// among its own lines (a tool that serves several viewers tags each line with the viewer's id).
// A viewer is a page whose script keeps its RTCPeerConnection in `window.pc` and the candidates
// it gathered in `window.cands`; `receiveOnlyOffer` is such a script, and callers with a page
// script of their own keep the same two names.
'use strict';
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Headless Chromium as every test here runs it (the page tests' browser and the viewers): no GPU,
// no QUIC, nothing in the background.
const HEADLESS_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// A viewer also plays what it receives without a user's gesture.
const VIEWER_FLAGS = [...HEADLESS_FLAGS, '--autoplay-policy=no-user-gesture-required'];

// The processes this one started.
function ownChildren() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      const stat = fs.readFileSync(`/proc/${n}/stat`, 'utf8');
      return +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === process.pid;
    } catch (e) {
      return false;
    }
  }).map(Number);
}

// A process and every process below it, as /proc lists them now.
function descendants(root) {
  const parent = new Map();
  for (const n of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${n}/stat`, 'utf8');
      parent.set(+n, +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch (e) { /* gone */ }
  }
  const out = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) if (!out.includes(pid) && out.includes(ppid)) { out.push(pid); grew = true; }
  }
  return out;
}
// Sends `signal` to each of `pids` that is still there.
const signalAll = (pids, signal) => { for (const p of pids) { try { process.kill(p, signal); } catch (e) { /* gone */ } } };

// Launches a browser (Playwright's launch options) and finds its process: the child of this
// process that was not there before. Returns { browser, pid }.
async function launchBrowser(options) {
  const before = new Set(ownChildren());
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', ...options });
  const pid = ownChildren().find((p) => !before.has(p));
  return { browser, pid };
}

// An executable, written into `dir`, that starts Chromium inside the network namespace `namespace`.
function chromiumInNamespace(dir, namespace) {
  const wrapper = path.join(dir, `chromium-in-${namespace}`);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${namespace} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return wrapper;
}

// The sender's side of the conversation. `onMessage` sees every line read (it may add to it) and
// drops it from `events` by returning false; `toWire` shapes what is sent. `waitFor` finds the
// first message from index `from` on that `pred` accepts, waiting up to `ms` for it.
function jsonLinePeer(child, { name = 'the sender', onMessage = () => true, toWire = (msg) => msg } = {}) {
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch (e) { return; }
    if (onMessage(msg) === false) return;
    events.push(msg);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((r) => child.on('exit', r));
  const send = (msg) => child.stdin.write(JSON.stringify(toWire(msg)) + '\n');
  const waitFor = async (pred, what, ms = 30000, from = 0) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = events.slice(from).find(pred);
      if (found) return found;
      if (Date.now() > end) throw new Error(`no ${what} from ${name}; its last lines: ${JSON.stringify(events.slice(-6))}`);
      await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
    }
  };
  return { child, pid: child.pid, events, send, waitFor, exited };
}

// In the viewer's page: a receive-only offer for video and audio that plays what arrives. With
// `relay` only relayed candidates are gathered; with `h264` the video is offered as H.264
// (packetization mode 1) with its repair formats only.
async function receiveOnlyOffer({ iceServers = [], relay = false, h264 = false } = {}) {
  const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: relay ? 'relay' : 'all' });
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  // Received media only counts as played out when something plays it.
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.muted = e.track.kind === 'video';
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
  };
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  if (h264) {
    const caps = RTCRtpReceiver.getCapabilities('video').codecs;
    video.setCodecPreferences([
      ...caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '')),
      ...caps.filter((c) => /rtx|red|ulpfec/.test(c.mimeType)),
    ]);
  }
  pc.addTransceiver('audio', { direction: 'recvonly' });
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
}

// Sends the page's offer (`message`: {type: "offer", sdp, ...}) and gives the page the answer
// tagged with the message's id. `check(answer)` may refuse the answer by throwing. An error line
// for the offer ends with its message. Returns the answer.
async function answerOffer(peer, page, message, { check = () => {}, ms = 30000 } = {}) {
  const from = peer.events.length;
  const id = message.id;
  peer.send(message);
  const answer = await peer.waitFor((m) => (m.type === 'answer' || m.type === 'error') && m.id === id,
    `answer${id === undefined ? '' : ` for ${id}`}`, ms, from);
  if (answer.type === 'error') throw new Error(`viewer${id === undefined ? '' : ` ${id}`}: ${answer.message}`);
  check(answer);
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
  return answer;
}

// Trickles candidates both ways between the viewers ([{page, id}]) and the sender until every
// viewer's connection is "connected". Only the sender's candidates that `accept` takes reach the
// page. A viewer whose connection fails, or a wait past `ms`, ends it with an error, to which
// `explain(index, state)` may add what it knows.
async function relayCandidates(peer, viewers, { ms = 30000, accept = () => true, explain = () => '' } = {}) {
  const sent = viewers.map(() => 0);
  const added = viewers.map(() => 0);
  const end = Date.now() + ms;
  const fail = (i, state) => {
    const more = explain(i, state);
    const id = viewers[i].id;
    return new Error(`viewer${id === undefined ? '' : ` ${id}`}: connection ${state}${more ? ` (${more})` : ''}; ` +
      `the sender's last lines: ${JSON.stringify(peer.events.slice(-8))}`);
  };
  for (;;) {
    let connected = 0;
    for (const [i, { page, id }] of viewers.entries()) {
      const tag = id === undefined ? {} : { id };
      const theirs = await page.evaluate(() => window.cands);
      for (const candidate of theirs.slice(sent[i])) peer.send({ type: 'candidate', ...tag, candidate });
      sent[i] = theirs.length;
      const ours = peer.events.filter((m) => m.type === 'candidate' && m.id === id);
      for (const m of ours.slice(added[i])) {
        if (accept(m.candidate)) await page.evaluate((c) => window.pc.addIceCandidate(c), m.candidate);
      }
      added[i] = ours.length;
      const state = await page.evaluate(() => window.pc.connectionState);
      if (state === 'connected') connected++;
      if (state === 'failed') throw fail(i, state);
    }
    if (connected === viewers.length) return;
    if (Date.now() > end) {
      const states = await Promise.all(viewers.map(({ page }) => page.evaluate(() => window.pc.connectionState)));
      const i = Math.max(0, states.findIndex((s) => s !== 'connected'));
      throw fail(i, states[i]);
    }
    await sleep(100);
  }
}

// One viewer from offer to "connected".
async function connectViewer(peer, page, message, options = {}) {
  const answer = await answerOffer(peer, page, message, options);
  await relayCandidates(peer, [{ page, id: message.id }], options);
  return answer;
}

module.exports = {
  HEADLESS_FLAGS, VIEWER_FLAGS, sleep, ownChildren, descendants, signalAll, launchBrowser, chromiumInNamespace, jsonLinePeer, receiveOnlyOffer,
  answerOffer, relayCandidates, connectViewer,
};

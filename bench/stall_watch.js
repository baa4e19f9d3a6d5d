// The stall watch's driver, run by bench/stall-watch inside a network namespace with only `lo` and
// with DISPLAY set to the Xvfb screen that shows the pattern window.
//
// The program's native sender (bench/screen_share_sender, its watchdog on) fans one broadcast out
// to headless Chromium viewers on loopback, three to a browser, while bounded busy loops load the
// machine. Then, in order: the first browser is frozen (SIGSTOP) for a while and resumed; meanwhile
// the second browser's viewers leave and join again, one every few seconds, and the third browser is
// killed (SIGKILL). Throughout, the sender's statistics are asked for once a second.
//
// It prints: how late every offer's answer and every statistics call came; for each frozen or
// killed viewer, when the sender reported it "disconnected" and "failed" and when its entry left
// the peer table; for each viewer that left, when its entry left; the watchdog's lines (a paused
// machine, or a stalled runtime or network thread with the file of every thread's stack); and the
// driver's own pauses (its wall clock jumping against its monotonic one).
//
// Usage: node stall_watch.js <json options>, see bench/stall-watch.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');
const {
  VIEWER_FLAGS, sleep, launchBrowser, descendants, signalAll, jsonLinePeer, receiveOnlyOffer, connectViewer,
} = require('../tests/support/chromium_viewer.js');

const opts = JSON.parse(process.argv[2]);
const t0 = Date.now();
const at = (ms = Date.now()) => ((ms - t0) / 1000).toFixed(1);
const log = (text) => console.log(`${at().padStart(6)} s  ${text}`);

// ---- the machine's load: bounded busy loops ----
function startLoad(count, seconds) {
  return Array.from({ length: count }, () =>
    spawn('timeout', [String(seconds), 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
}

// ---- the driver's own clocks ----
// A pause of the whole machine moves the wall clock on while this process does not run.
function watchOwnClocks(pauses) {
  let wall = Date.now(), mono = performance.now();
  return setInterval(() => {
    const w = Date.now(), m = performance.now();
    const late = m - mono - 200, jump = (w - wall) - (m - mono);
    if (late > 1000 || Math.abs(jump) > 1000) pauses.push({ at: at(w), lateMs: Math.round(late), wallJumpMs: Math.round(jump) });
    wall = w;
    mono = m;
  }, 200);
}

// ---- the sender ----
function startSender() {
  const child = spawn(opts.sender, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, KILU_STALL_WATCHDOG: opts.stacks },
  });
  const sender = jsonLinePeer(child, { name: 'the sender', onMessage: (m) => { m.at = Date.now(); } });
  return sender;
}

async function main() {
  const pauses = [];
  const clockWatch = watchOwnClocks(pauses);
  const total = opts.freeze + 120;
  const load = startLoad(opts.load, total + 120);
  log(`${opts.load} busy loops; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const sender = startSender();
  const browsers = [];
  const answers = [];  // ms from offer to answer
  const statCalls = [];  // ms per statistics call
  const gone = new Map();  // id -> when its entry was first missing
  let polling = true;
  try {
    sender.send({ type: 'start', height: opts.height, fps: opts.fps, bitrate: opts.bitrate, audio: false });
    const started = await sender.waitFor((m) => m.type === 'started' || m.type === 'error', 'start', 60000);
    if (started.type !== 'started') throw new Error(`start: ${started.message}`);
    for (let i = 0; i < 4; i++) {
      browsers.push(await launchBrowser({ args: [...VIEWER_FLAGS, '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-background-media-suspend'] }));
    }
    const viewers = {};
    let next = 0;
    const join = async (b) => {
      const id = `v${next++}-b${b}`;
      const page = await browsers[b].browser.newPage();
      const offer = await page.evaluate(receiveOnlyOffer, { h264: true });
      const sent = Date.now();
      await connectViewer(sender, page, { type: 'offer', id, sdp: offer }, { ms: 60000 });
      const answer = sender.events.find((m) => m.type === 'answer' && m.id === id);
      answers.push({ id, ms: answer.at - sent });
      viewers[id] = { id, page, browser: b };
      return viewers[id];
    };
    for (let b = 0; b < 4; b++) for (let k = 0; k < 3; k++) await join(b);
    log(`${Object.keys(viewers).length} viewers connected; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

    const poll = (async () => {
      while (polling) {
        const from = sender.events.length;
        const asked = Date.now();
        sender.send({ type: 'stats' });
        const st = await sender.waitFor((m) => m.type === 'stats', 'statistics', 120000, from);
        statCalls.push({ at: at(asked), ms: st.at - asked });
        for (const id of st.gone || []) if (!gone.has(id)) gone.set(id, st.at);
        await sleep(1000);
      }
    })();

    await sleep(10000);
    const frozen = Object.values(viewers).filter((v) => v.browser === 0).map((v) => v.id);
    const frozenPids = descendants(browsers[0].pid);
    const frozenAt = Date.now();
    signalAll(frozenPids, 'SIGSTOP');
    log(`browser 0 frozen (${frozenPids.length} processes): ${frozen.join(', ')}`);

    // Leaves and joins in browser 1 while browser 0 is frozen; browser 2 is killed 10 s in.
    const left = [];
    let killed = [], killedAt = 0;
    const churnEnd = frozenAt + opts.freeze * 1000;
    while (Date.now() < churnEnd) {
      const leaving = Object.values(viewers).find((v) => v.browser === 1 && !v.left);
      if (leaving) {
        leaving.left = Date.now();
        await leaving.page.evaluate(() => window.pc.close());
        await leaving.page.close();
        left.push(leaving);
        await join(1);
      }
      if (!killedAt && Date.now() - frozenAt > 10000) {
        killed = Object.values(viewers).filter((v) => v.browser === 2).map((v) => v.id);
        killedAt = Date.now();
        signalAll(descendants(browsers[2].pid), 'SIGKILL');
        log(`browser 2 killed: ${killed.join(', ')}`);
      }
      await sleep(3000);
    }
    signalAll(frozenPids, 'SIGCONT');
    log('browser 0 resumed');
    // Every frozen and killed viewer's entry leaves within its consent time (30 s) and a little more.
    const waitEnd = Date.now() + 60000;
    while ([...frozen, ...killed].some((id) => !gone.has(id)) && Date.now() < waitEnd) await sleep(1000);
    polling = false;
    await poll;

    const stateAt = (id, state) => {
      const m = sender.events.find((e) => e.type === 'state' && e.id === id && e.state === state);
      return m ? m.at : null;
    };
    const since = (t, from) => (t === null || t === undefined ? '–' : ((t - from) / 1000).toFixed(1));
    console.log('\n| viewer | what | disconnected after s | failed after s | entry gone after s |');
    console.log('|---|---|---|---|---|');
    for (const id of frozen) {
      console.log(`| ${id} | frozen ${opts.freeze} s | ${since(stateAt(id, 'disconnected'), frozenAt)} | ` +
        `${since(stateAt(id, 'failed'), frozenAt)} | ${since(gone.get(id), frozenAt)} |`);
    }
    for (const id of killed) {
      console.log(`| ${id} | killed | ${since(stateAt(id, 'disconnected'), killedAt)} | ` +
        `${since(stateAt(id, 'failed'), killedAt)} | ${since(gone.get(id), killedAt)} |`);
    }
    for (const v of left) {
      console.log(`| ${v.id} | left (closed) | – | ${since(stateAt(v.id, 'closed'), v.left)} (closed) | ${since(gone.get(v.id), v.left)} |`);
    }
    const worst = (list) => list.reduce((a, b) => (b.ms > a.ms ? b : a), { ms: 0 });
    const wa = worst(answers), ws = worst(statCalls);
    console.log(`\nanswers: ${answers.length}, slowest ${wa.ms} ms (${wa.id}); statistics calls: ${statCalls.length}, ` +
      `slowest ${ws.ms} ms (at ${ws.at} s), over 2 s: ${statCalls.filter((s) => s.ms > 2000).length}`);
    const dog = sender.events.filter((m) => m.type === 'watchdog');
    console.log(`watchdog: ${dog.length ? dog.map((m) => `${at(m.at)} s ${JSON.stringify({ ...m, type: undefined, at: undefined })}`).join('\n  ') : 'nothing late'}`);
    console.log(`driver's own pauses: ${pauses.length ? JSON.stringify(pauses) : 'none'}`);
    log(`done; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  } finally {
    polling = false;
    clearInterval(clockWatch);
    for (const p of load) p.kill();
    for (const b of browsers) {
      signalAll(descendants(b.pid), 'SIGCONT');
      await b.browser.close().catch(() => {});
    }
    sender.send({ type: 'close' });
    await Promise.race([sender.exited, sleep(20000)]);
    sender.child.kill();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || e); process.exit(1); });

// The media bridge against a stand-in native side: a second peer connection in the same page plays
// the native engine (a canvas stream for video), the pick and the other commands answer from the
// stand-in IPC, and the 12 s start waits run on a held clock the test advances by hand.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { SERVICE_ORIGIN, calls, formatPageScript, launchBrowser, openPage, waitForCalls } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const PICK = { session: "native-7", hasAudio: false, sourceName: "Tela 1", codecs: ["video/H264"] };

// Runs before the page script: wraps the stand-in invoke with a native side that answers offers
// through a real peer connection, and holds every 12000 ms timer until the test fires it.
function fakeNative() {
  const fake = (window.__fake = { peers: new Map(), held: [], media: true, answers: 0 });
  const realSetTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === 12000) {
      fake.held.push(fn);
      return 0;
    }
    return realSetTimeout(fn, ms, ...rest);
  };
  fake.fire = () => fake.held.splice(0).forEach((fn) => fn());
  const emit = (detail) => window.dispatchEvent(new CustomEvent("kilu:native-media", { detail }));
  const firstVideoCodec = (sdp) => {
    const line = sdp.split("\r\n").find((l) => l.startsWith("m=video"));
    const payload = line.split(" ")[3];
    const map = sdp.split("\r\n").find((l) => l.startsWith(`a=rtpmap:${payload} `));
    return map.split(" ")[1].split("/")[0];
  };
  const source = () => {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 48;
    const context = canvas.getContext("2d");
    let n = 0;
    setInterval(() => {
      context.fillStyle = n++ % 2 ? "#2be08e" : "#101115";
      context.fillRect(0, 0, 64, 48);
    }, 40);
    return canvas.captureStream(25).getVideoTracks()[0];
  };
  const answer = async ({ session, peer, sdp }) => {
    fake.answers += 1;
    let pc = fake.peers.get(peer);
    if (!pc) {
      pc = new RTCPeerConnection();
      fake.peers.set(peer, pc);
      if (fake.media) {
        pc.addTrack(source());
      }
      pc.onicecandidate = (event) => {
        if (event.candidate) {
          emit({ session, kind: "candidate", peer, candidate: event.candidate.toJSON() });
        }
      };
    }
    await pc.setRemoteDescription({ type: "offer", sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return { description: { type: "answer", sdp: pc.localDescription.sdp }, codec: "video/" + firstVideoCodec(pc.localDescription.sdp) };
  };
  const original = window.__KILU_IPC__.invoke;
  window.__KILU_IPC__.invoke = function (command, args) {
    "use strict";
    if (command === "desktop_media_answer" && window.__mock.answers.desktop_media_answer === undefined) {
      window.__mock.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return answer(args);
    }
    if (command === "desktop_media_candidate" && window.__mock.answers.desktop_media_candidate === undefined) {
      window.__mock.calls.push({ command, args: JSON.parse(JSON.stringify(args)), plain: Object.getPrototypeOf(args.candidate) === Object.prototype });
      const pc = fake.peers.get(args.peer);
      return pc ? pc.addIceCandidate(args.candidate).then(() => null) : Promise.reject("Conexão indisponível");
    }
    return original.call(this, command, args);
  };
}

const NATIVE_ANSWERS = {
  desktop_media_pick: { result: PICK },
  desktop_media_stop: { result: null },
  desktop_media_visibility: { result: null },
  desktop_media_close_peer: { result: null },
};

const open = (answers = {}) =>
  openPage(browser, SERVICE_ORIGIN + "/sala/KILU-ABC123", {
    answers: { ...NATIVE_ANSWERS, ...answers },
    scripts: [`(${fakeNative})()`, formatPageScript()],
  });

const startCapture = (page, options = { fps: 30 }) =>
  page.evaluate((opts) => {
    window.__capture = kiluNativeMedia.capture(opts).then(
      (stream) => {
        window.__stream = stream;
        return { ok: true };
      },
      (error) => ({ ok: false, name: error.name, message: error.message, dom: error instanceof DOMException }),
    );
    return true;
  }, options);

const captureOutcome = (page) => page.evaluate(() => window.__capture);

describe("kiluNativeMedia.capture", () => {
  test("maps the pick's rejections", async () => {
    const cases = [
      { error: "cancelled", expected: { ok: false, name: "AbortError", message: "Seleção cancelada", dom: true } },
      { error: "Seletor encerrado", expected: { ok: false, name: "Error", message: "Seletor encerrado", dom: false } },
      { error: "O seletor já está aberto", expected: { ok: false, name: "Error", message: "O seletor já está aberto", dom: false } },
    ];
    const { context, page } = await open({ desktop_media_pick: { hold: true } });
    try {
      for (const { error, expected } of cases) {
        await startCapture(page);
        await waitForCalls(page, "desktop_media_pick", cases.findIndex((c) => c.error === error) + 1);
        await page.evaluate((text) => window.__mock.pending.desktop_media_pick.shift().reject(text), error);
        assert.deepEqual(await captureOutcome(page), expected, error);
      }
      const picks = await calls(page, "desktop_media_pick");
      assert.deepEqual(Object.keys(picks[0].args.options), ["fps", "theme"]);
      assert.deepEqual(picks[0].args.options.theme, {
        background: "#101115",
        surface: "#191b22",
        text: "#f4f4f7",
        muted: "#a5a9bb",
        line: "#2d303b",
        accent: "#2be08e",
        id: "dark",
        tone: "dark",
      });
      assert.deepEqual(await calls(page, "desktop_media_stop"), []);
    } finally {
      await context.close();
    }
  });

  test("plays the preview, reports visibility, forwards plain candidates and stops once", async () => {
    const { context, page } = await open();
    try {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("kilu:desktop-state", { detail: { minimized: true } })));
      await startCapture(page, { fps: 30, audio: true });
      assert.deepEqual(await captureOutcome(page), { ok: true });
      const seen = await page.evaluate(() => ({
        owns: kiluNativeMedia.owns(window.__stream),
        video: window.__stream.getVideoTracks().length,
        info: kiluNativeMedia.info(window.__stream),
        other: kiluNativeMedia.info(new MediaStream()),
        probes: document.querySelectorAll("video").length,
        marked: document.documentElement.hasAttribute("data-native-minimized"),
      }));
      assert.equal(seen.owns, true);
      assert.equal(seen.video, 1);
      assert.equal(seen.other, null);
      assert.equal(seen.probes, 0);
      assert.equal(seen.marked, true);
      assert.deepEqual(Object.keys(seen.info), ["codec", "fps", "audio", "theme"]);
      assert.match(seen.info.codec, /^(VP8|VP9|H264|AV1)$/);
      const answer = (await calls(page, "desktop_media_answer"))[0].args;
      assert.deepEqual(
        { ...answer, sdp: answer.sdp.startsWith("v=0") },
        { session: "native-7", peer: answer.peer, sdp: true, iceServers: [], preview: true },
      );
      const candidates = await page.evaluate(() => window.__mock.calls.filter((c) => c.command === "desktop_media_candidate"));
      assert.ok(candidates.length > 0);
      for (const candidate of candidates) {
        assert.equal(candidate.plain, true);
        assert.equal(typeof candidate.args.candidate.candidate, "string");
        assert.equal(candidate.args.session, "native-7");
      }
      assert.deepEqual((await calls(page, "desktop_media_visibility")).map((c) => c.args), [{ session: "native-7", visible: false }]);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("kilu:desktop-state", { detail: { minimized: false } })));
      assert.deepEqual((await calls(page, "desktop_media_visibility")).at(-1).args, { session: "native-7", visible: true });

      const events = await page.evaluate(() => {
        const seen = [];
        document.addEventListener("kilu:capture-state", (event) => seen.push(event.detail));
        window.__stream.getVideoTracks()[0].addEventListener("ended", () => seen.push("ended"));
        for (const kind of ["paused", "resumed", "ended"]) {
          window.dispatchEvent(new CustomEvent("kilu:native-media", { detail: { session: "native-7", kind, message: kind } }));
        }
        window.dispatchEvent(new CustomEvent("kilu:native-media", { detail: { session: "native-8", kind: "paused", message: "x" } }));
        return seen;
      });
      assert.deepEqual(events, [{ paused: true, message: "paused" }, { paused: false, message: "resumed" }, "ended"]);

      await page.evaluate(() => {
        const track = window.__stream.getVideoTracks()[0];
        track.stop();
        track.stop();
      });
      assert.deepEqual((await calls(page, "desktop_media_stop")).map((c) => c.args), [{ session: "native-7" }]);
      assert.equal(await page.evaluate(() => kiluNativeMedia.info(window.__stream)), null);
      assert.equal((await calls(page, "desktop_media_close_peer")).length, 1);
    } finally {
      await context.close();
    }
  });

  test("a start without video ends after 12 s, an error event ends it at once, both stop the session", async () => {
    const { context, page } = await open();
    try {
      await page.evaluate(() => {
        window.__fake.media = false;
      });
      await startCapture(page);
      await page.waitForFunction(() => window.__fake.held.length > 0);
      assert.equal(await page.evaluate(() => window.__capture.constructor === Promise), true);
      await page.evaluate(() => window.__fake.fire());
      assert.deepEqual(await captureOutcome(page), {
        ok: false,
        name: "Error",
        message: "A captura não iniciou. Tente novamente.",
        dom: false,
      });
      assert.deepEqual((await calls(page, "desktop_media_stop")).map((c) => c.args), [{ session: "native-7" }]);

      await startCapture(page);
      await waitForCalls(page, "desktop_media_answer", 2);
      await page.waitForFunction(() => window.__fake.held.length > 0);
      await page.evaluate(() =>
        window.dispatchEvent(
          new CustomEvent("kilu:native-media", { detail: { session: "native-7", kind: "error", message: "Codificador indisponível" } }),
        ),
      );
      assert.deepEqual(await captureOutcome(page), { ok: false, name: "Error", message: "Codificador indisponível", dom: false });
      assert.equal((await calls(page, "desktop_media_stop")).length, 2);
    } finally {
      await context.close();
    }
  });

  test("renegotiates the preview to the codec the native side asks for, and not to one it cannot receive", async () => {
    const { context, page } = await open();
    try {
      await startCapture(page);
      assert.deepEqual(await captureOutcome(page), { ok: true });
      const first = await page.evaluate(() => kiluNativeMedia.info(window.__stream).codec);
      const wanted = first === "VP9" ? "VP8" : "VP9";
      await page.evaluate(() =>
        window.dispatchEvent(new CustomEvent("kilu:native-media", { detail: { session: "native-7", kind: "preview-codec", message: "video/NOPE" } })),
      );
      await page.evaluate(
        (codec) => window.dispatchEvent(new CustomEvent("kilu:native-media", { detail: { session: "native-7", kind: "preview-codec", message: "video/" + codec } })),
        wanted,
      );
      await page.waitForFunction((codec) => kiluNativeMedia.info(window.__stream).codec === codec, wanted);
      const answers = await calls(page, "desktop_media_answer");
      assert.equal(answers.length, 2);
      assert.match(answers[1].args.sdp, /a=ice-ufrag/);
      assert.notEqual(answers[1].args.sdp.match(/a=ice-ufrag:(\S+)/)[1], answers[0].args.sdp.match(/a=ice-ufrag:(\S+)/)[1]);
    } finally {
      await context.close();
    }
  });
});

describe("NativePeerConnection", () => {
  test("queues 128 candidates before the answer, sends them in order, and goes quiet once closed", async () => {
    const { context, page } = await open({
      desktop_media_answer: { result: { description: { type: "answer", sdp: "v=0\r\n" }, codec: "video/H264" } },
      desktop_media_candidate: { result: null },
      desktop_media_stats: { result: { a: { type: "codec" } } },
    });
    try {
      const outcome = await page.evaluate(async () => {
        const peer = kiluNativeMedia.publisher(new MediaStream(), { iceServers: [{ urls: "stun:127.0.0.1:3478" }] });
        const seen = [];
        peer.onicecandidate = (event) => seen.push(event.candidate.toJSON());
        for (const session of ["native-x", undefined]) {
          window.dispatchEvent(
            new CustomEvent("kilu:native-media", { detail: { session, kind: "candidate", peer: peer.peer, candidate: { candidate: "c" } } }),
          );
        }
        await peer.setRemoteDescription({ type: "offer", sdp: "v=0\r\n" });
        for (let i = 0; i < 130; i += 1) {
          await peer.addIceCandidate({ candidate: "candidate:" + i, sdpMid: "0" });
        }
        const before = window.__mock.calls.filter((c) => c.command === "desktop_media_candidate").length;
        const description = await peer.createAnswer();
        const sent = window.__mock.calls.filter((c) => c.command === "desktop_media_candidate").map((c) => c.args.candidate.candidate);
        await peer.setLocalDescription(description);
        const stats = await peer.getStats();
        peer.close();
        peer.close();
        let refused = "";
        try {
          await peer.setRemoteDescription({ type: "offer", sdp: "v=0\r\n" });
        } catch (error) {
          refused = error.message;
        }
        await peer.addIceCandidate({ candidate: "late" });
        const closedStats = await peer.getStats();
        return {
          before,
          sent,
          description,
          codec: peer._codecSelection,
          state: [peer.signalingState, peer.connectionState],
          stats: [...stats.keys()],
          closedStats: closedStats.size,
          refused,
          seen,
          senders: [peer.getSenders().length, peer.getTransceivers().length],
        };
      });
      assert.equal(outcome.before, 0);
      assert.deepEqual(outcome.sent, Array.from({ length: 128 }, (_, i) => "candidate:" + i));
      assert.deepEqual(outcome.description, { type: "answer", sdp: "v=0\r\n" });
      assert.deepEqual(outcome.codec, { codec: "H264", native: true });
      assert.deepEqual(outcome.state, ["closed", "closed"]);
      assert.deepEqual(outcome.stats, ["a"]);
      assert.equal(outcome.closedStats, 0);
      assert.equal(outcome.refused, "Conexão encerrada");
      assert.deepEqual(outcome.seen, [{ candidate: "c" }]);
      assert.deepEqual(outcome.senders, [0, 0]);
      const answer = (await calls(page, "desktop_media_answer"))[0].args;
      assert.deepEqual(answer.iceServers, [{ urls: "stun:127.0.0.1:3478" }]);
      assert.equal(answer.preview, false);
      assert.equal((await calls(page, "desktop_media_close_peer")).length, 1);
      assert.equal((await calls(page, "desktop_media_candidate")).length, 128);
    } finally {
      await context.close();
    }
  });
});

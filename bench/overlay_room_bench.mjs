// The page's overlay bridge with very long texts: the time from kiluDesktopOverlay.room to the
// room handed to the overlay, when every text of a full room (the code, twelve sources' ids and
// names, twelve people's ids and names: 49 texts) is 1 thousand, 1 million or 10 million
// characters long. The cuts read only as far as the overlay's limits, so the time should not grow
// with the length. The bridge runs in a bare Node context with a stand-in for the page's IPC and
// no debounce delay.
// Usage: node bench/overlay_room_bench.mjs [--script PATH] [--up-to CHARACTERS]
import { readFileSync } from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const here = path.dirname(fileURLToPath(import.meta.url));
const script = option("--script", path.join(here, "../ui-bundle/overlay.js"));
const upTo = Number(option("--up-to", 10000000));

// One fresh bridge; `room` resolves with the room once the bridge sends it.
function bridge() {
  let sent = null;
  const context = {
    setTimeout: (fn) => setImmediate(fn),
    clearTimeout: () => {},
    addEventListener: () => {},
    __KILU_IPC__: {
      invoke: (command, body) => {
        if (body.action === "room") {
          sent?.(body.room);
        }
        return Promise.reject(new Error("no overlay"));
      },
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(readFileSync(script, "utf8"), context, { filename: script });
  return (room) =>
    new Promise((resolve) => {
      sent = resolve;
      context.kiluDesktopOverlay.room(room);
    });
}

const room = (text) => {
  const list = Array.from({ length: 12 }, () => ({ id: text, name: text }));
  return { code: text, sources: list, people: list };
};

const send = bridge();
for (let i = 0; i < 50; i += 1) {
  await send(room(`warm-up ${i}`.repeat(100)));
}
console.log("characters per text   ms per room");
for (const length of [1000, 1000000, 10000000].filter((n) => n <= upTo)) {
  // A mix of one-, two-, three- and four-byte characters.
  const text = "aé€😀".repeat(Math.ceil(length / 5)).slice(0, length);
  // Each room differs at its start (an unchanged room is not sent again); each text is made flat
  // before the clock starts, as a page's texts are.
  const rounds = 5;
  const texts = Array.from({ length: rounds + 1 }, (_, i) => {
    const made = i + text;
    made.charCodeAt(made.length - 1);
    return made;
  });
  await send(room(texts[rounds]));
  const start = performance.now();
  for (let i = 0; i < rounds; i += 1) {
    await send(room(texts[i]));
  }
  const ms = (performance.now() - start) / rounds;
  console.log(`${String(length).padStart(18)}   ${ms.toFixed(2).padStart(11)}`);
}

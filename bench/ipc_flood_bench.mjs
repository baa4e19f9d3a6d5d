// The program's memory under floods of page calls: the real program (under Xvfb, on a loopback
// fixture of the service's origin) answers rounds of `desktop_state` calls from its main page, and
// the resident memory of the program's process and of the page's renderer is read after each
// round, once the program has been idle a few seconds.
//
// Usage: tests/support/with-xvfb node --experimental-websocket bench/ipc_flood_bench.mjs [--calls N]
//          [--rounds R] [--in-flight K] [--settle SECONDS] [--build DIR]
// The page keeps K calls in flight (by default all of a round's calls at once); the figures are
// read SECONDS after each round (8 by default: the bridge gives a burst's memory back between one
// and two quiet times, 3 s each, after its last call).
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const options = { calls: 100000, rounds: 6, "in-flight": 100000, settle: 8, build: null };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, "");
  if (!(name in options)) throw new Error("unknown option " + process.argv[i]);
  options[name] = name === "build" ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (options.build) process.env.KILU_BINARY_DIR = path.resolve(options.build);
const { launch, sleep } = await import("../tests/desktop/program_harness.mjs");

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Sala</title></head>
<body><main>Página do serviço servida pela medição.</main></body></html>`;

// Resident memory in MiB, from /proc.
function rssMiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  } catch {
    return 0;
  }
}

// The program's descendant processes (the engine's zygote, renderer and helpers).
function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const [child] of parents) {
    for (let p = parents.get(child); p !== undefined && p > 1; p = parents.get(p)) {
      if (p === pid) {
        out.push(child);
        break;
      }
    }
  }
  return out;
}

function sample(pid) {
  const helpers = descendants(pid).map(rssMiB);
  return { program: rssMiB(pid), helpers: helpers.reduce((a, b) => a + b, 0) };
}

const run = await launch({
  serve: (req, res) => {
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.end(PAGE);
  },
  ready: "window.__KILU_IPC__",
});
const fmt = (n) => n.toFixed(1).padStart(7);
try {
  const pid = run.program.pid;
  // A few calls first, so that the first round does not count the bridge's start-up.
  await run.page.evaluate(`(async () => { for (let i = 0; i < 1000; i++) await window.__KILU_IPC__.invoke("desktop_state"); })()`);
  await sleep(options.settle * 1000);
  const base = sample(pid);
  console.log(`calls per round ${options.calls}, ${options["in-flight"]} in flight`);
  console.log(`round  program MiB  (+ since start)  engine helpers MiB  (+)   seconds`);
  console.log(`    0  ${fmt(base.program)}                      ${fmt(base.helpers)}`);
  for (let round = 1; round <= options.rounds; round++) {
    const started = Date.now();
    const failures = await run.page.evaluate(`(async () => {
      let failures = 0, next = 0;
      const worker = async () => {
        while (next < ${options.calls}) {
          next++;
          await window.__KILU_IPC__.invoke("desktop_state").catch(() => failures++);
        }
      };
      await Promise.all(Array.from({ length: ${options["in-flight"]} }, worker));
      return failures;
    })()`);
    const seconds = (Date.now() - started) / 1000;
    await sleep(options.settle * 1000);
    const now = sample(pid);
    console.log(`${String(round).padStart(5)}  ${fmt(now.program)}      ${fmt(now.program - base.program)}` +
      `          ${fmt(now.helpers)}  ${fmt(now.helpers - base.helpers)}  ${seconds.toFixed(1).padStart(6)}` +
      (failures ? `  (${failures} calls failed)` : ""));
  }
} finally {
  run.cleanup();
}

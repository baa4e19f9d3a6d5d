// The program's own page script and assets against the ones these tests build from the bundle.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { SERVICE_ORIGIN, bundleFile, formatPageScript } from "./harness.mjs";

const dump = (...args) => execFileSync(process.env.KILU_PAGE_ASSETS_DUMP, args, { maxBuffer: 1 << 24 });

test("the program injects exactly the page script formatted from the bundle files", () => {
  const ours = formatPageScript({ origin: SERVICE_ORIGIN, offlineUrl: "kilu://localhost/offline.html" });
  assert.ok(ours.includes(bundleFile("desktop.js").toString("utf8")));
  assert.equal(dump("page-script").toString("utf8"), ours);
});

test("the program serves the bundle's pages and bridges byte for byte", () => {
  for (const name of ["desktop.js", "desktop.css", "offline.html", "offline.js", "offline.css", "index.html",
    "media.js", "overlay.js", "capture.html", "capture.js", "capture.css",
    "assets/kilu-icon.png", "assets/overlay-icons-license.txt"]) {
    assert.ok(dump("asset", "/" + name).equals(bundleFile(name)), name);
  }
});

// Measures the built pages: the bytes each page loads (raw, gzip, brotli as the shell stores
// them) and, in Chromium, the time from navigation start to the first settings tab drawn.
// Usage: node bench/measure.mjs [runs]   (builds dist first)
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';
import { build } from '../build.mjs';
import { DIST, ORIGIN, launchBrowser } from '../test/browser/harness.js';
import { installFakeBridge } from '../test/browser/fake-bridge.js';
import { backendReplies } from '../test/browser/fixtures.js';

const runs = Number(process.argv[2] ?? 30);
await build();

async function pageFiles(html) {
  const text = await readFile(path.join(DIST, html), 'utf8');
  const assets = [...text.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  return [html, ...assets];
}

function sizes(bytes) {
  return {
    raw: bytes.length,
    gzip: zlib.gzipSync(bytes, { level: 9 }).length,
    brotli: zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
}

console.log('page            file                              raw   gzip  brotli');
for (const html of ['index.html', 'overlay.html']) {
  const total = { raw: 0, gzip: 0, brotli: 0 };
  for (const file of await pageFiles(html)) {
    const s = sizes(await readFile(path.join(DIST, file)));
    for (const key of Object.keys(total)) total[key] += s[key];
    console.log(`${html.padEnd(15)} ${file.padEnd(30)} ${String(s.raw).padStart(7)} ${String(s.gzip).padStart(6)} ${String(s.brotli).padStart(7)}`);
  }
  console.log(`${html.padEnd(15)} ${'TOTAL'.padEnd(30)} ${String(total.raw).padStart(7)} ${String(total.gzip).padStart(6)} ${String(total.brotli).padStart(7)}`);
}

// Records when the first page heading of a tab appears, relative to navigation start.
function watchFirstTab() {
  new MutationObserver((_, observer) => {
    if (document.querySelector('.content h1')) {
      window.__firstTabMs = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const browser = await launchBrowser();
const times = [];
try {
  const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const file = path.join(DIST, new URL(route.request().url()).pathname);
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : 'text/html';
    await route.fulfill({ body: await readFile(file), contentType: type });
  });
  await context.addInitScript(installFakeBridge, { replies: backendReplies() });
  await context.addInitScript(watchFirstTab);
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/index.html`);
    await page.waitForFunction(() => window.__firstTabMs !== undefined);
    times.push(await page.evaluate(() => window.__firstTabMs));
    await page.close();
  }
} finally {
  await browser.close();
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
console.log(`first tab drawn after navigation start (${runs} loads): median ${at(0.5)} ms, p90 ${at(0.9)} ms, min ${at(0)} ms`);

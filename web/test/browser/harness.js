// Opens the built pages in Debian's Chromium with the fake bridge and a fake clock.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.js';
import { backendReplies } from './fixtures.js';

const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = path.join(webRoot, 'dist');
export const ORIGIN = 'http://corvane.test';

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The policy the desktop shell serves its pages with, so a page that breaks it fails here too.
const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "connect-src 'none'; object-src 'none'; base-uri 'none'";

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Opens `page` ("index.html" or "overlay.html") served from dist/ with the fake backend.
// The clock is installed paused at a fixed time; tests move it with page.clock.runFor.
export async function openPage(browser, { file = 'index.html', replies = {}, colorScheme = 'light', reducedMotion, viewport } = {}) {
  const context = await browser.newContext({
    viewport: viewport ?? (file === 'overlay.html' ? { width: 420, height: 100 } : { width: 900, height: 640 }),
    colorScheme,
    reducedMotion,
    locale: 'en-US',
  });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const urlPath = url.pathname;
    if (urlPath === '/__test__/throw.js') {
      // A same-origin script that throws the error named in its query, allowed by the policy.
      const message = url.searchParams.get('message') ?? '';
      const body = `throw new Error(${JSON.stringify(message)});`;
      await route.fulfill({ body, contentType: 'text/javascript', headers: { 'Content-Security-Policy': CONTENT_SECURITY_POLICY } });
      return;
    }
    const filePath = path.join(DIST, path.normalize(urlPath));
    try {
      const body = await readFile(filePath);
      await route.fulfill({
        body,
        contentType: CONTENT_TYPES[path.extname(filePath)] ?? 'application/octet-stream',
        headers: { 'Content-Security-Policy': CONTENT_SECURITY_POLICY },
      });
    } catch {
      await route.fulfill({ status: 404, body: 'not found' });
    }
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  page.on('console', (message) => {
    if (/Content Security Policy/.test(message.text())) page.errors.push(new Error(message.text()));
  });
  await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
  await page.addInitScript(installFakeBridge, { replies: backendReplies(replies) });
  await page.goto(`${ORIGIN}/${file}`);
  await settle(page);
  return page;
}

// Lets replies, renders and effects run: advances the paused clock a little at a time.
export async function settle(page, ms = 300) {
  await page.clock.runFor(ms);
}

export const fake = {
  calls: (page, cmd) => page.evaluate((name) => window.__fake.callsOf(name), cmd),
  emit: (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
  reply: (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.reply(c, v), [cmd, value]),
  fail: (page, cmd, text) => page.evaluate(([c, t]) => window.__fake.fail(c, t), [cmd, text]),
  hold: (page, cmd) => page.evaluate((c) => window.__fake.hold(c), cmd),
  release: (page, cmd, answer) => page.evaluate(([c, a]) => window.__fake.release(c, a), [cmd, answer ?? {}]),
};

// Makes the page throw an uncaught error with `message` from a script of its own origin.
export async function throwInPage(page, message) {
  const src = `${ORIGIN}/__test__/throw.js?message=${encodeURIComponent(message)}`;
  await page.addScriptTag({ url: src }).catch(() => {});
}

export async function showTab(page, title) {
  await page.getByRole('button', { name: title, exact: true }).click();
  await settle(page);
}

export const pipelineState = (name) => ({ kind: 'state', payload: JSON.stringify(name) });

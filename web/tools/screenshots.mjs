// Takes screenshots of every settings tab in light and dark and of the indicator's phases, for a
// person to look at. Usage: node tools/screenshots.mjs [output folder] (default test-results/screens).
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fake, launchBrowser, openPage, pipelineState, settle, showTab } from '../test/browser/harness.js';
import { PERMISSIONS_READY } from '../test/browser/fixtures.js';

const out = path.resolve(process.argv[2] ?? 'test-results/screens');
await mkdir(out, { recursive: true });
const TABS = ['Hotkeys', 'Engines & Models', 'Languages', 'AI & Cleanup', 'Hotwords', 'Snippets', 'Statistics', 'Permissions', 'About'];
const slug = (text) => text.toLowerCase().replace(/[^a-z]+/g, '-').replace(/-$/, '');

const browser = await launchBrowser();
try {
  for (const colorScheme of ['light', 'dark']) {
    const page = await openPage(browser, {
      colorScheme,
      replies: {
        get_permissions: { ...PERMISSIONS_READY, input_monitoring: 'denied', accessibility: 'not_determined', ready: false },
        get_hotword_suggestions: [{ from: 'jira', to: 'Jira' }],
        get_settings: {
          ...(await import('../test/browser/fixtures.js')).SETTINGS,
          per_language_model: { de: 'tiny' },
        },
      },
    });
    for (const tab of TABS) {
      await showTab(page, tab);
      if (tab === 'Engines & Models') {
        await fake.emit(page, 'asr-ready', 'large-v3-turbo');
        await fake.emit(page, 'model-download-progress', { id: 'small', downloaded: 200_000_000, total: 487_601_967 });
      }
      if (tab === 'Hotkeys') {
        await fake.emit(page, 'pipeline-event', pipelineState('recording'));
        await fake.emit(page, 'pipeline-event', { kind: 'transcript', payload: 'Ship the Postgres migration on Friday.' });
      }
      await settle(page, 100);
      await page.screenshot({ path: path.join(out, `settings-${colorScheme}-${slug(tab)}.png`), fullPage: false });
    }
    await page.context().close();
  }

  const phases = [
    ['recording', [pipelineState('recording')], 0.1],
    ['command', [pipelineState('recording_command')], 0.25],
    ['processing', [pipelineState('recording'), pipelineState('processing')]],
    ['success', [pipelineState('recording'), { kind: 'transcript', payload: 'x' }]],
    ['info', [pipelineState('recording'), { kind: 'info', payload: 'No speech detected.' }]],
    ['error', [pipelineState('recording'), { kind: 'error', payload: 'Microphone "USB Headset" delivered only silence — check the input device in Settings → Permissions' }]],
  ];
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, events, level] of phases) {
      const page = await openPage(browser, { file: 'overlay.html', colorScheme });
      await page.evaluate(() => {
        document.body.style.background = '#6a7080';
      });
      if (name === 'recording') await fake.emit(page, 'translate-mode', true);
      for (const event of events) await fake.emit(page, 'pipeline-event', event);
      if (level !== undefined) {
        for (let i = 0; i < 24; i++) await fake.emit(page, 'audio-level', Math.abs(Math.sin(i / 3)) * level * 4);
      }
      await settle(page, 1000);
      await page.waitForTimeout(200);
      await page.screenshot({ path: path.join(out, `indicator-${colorScheme}-${name}.png`) });
      await page.context().close();
    }
  }
} finally {
  await browser.close();
}
console.log(`screenshots in ${out}`);

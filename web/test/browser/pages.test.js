import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fake, launchBrowser, openPage, settle, showTab } from './harness.js';
import { MODELS, PERMISSIONS_READY, SETTINGS } from './fixtures.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const lastSaved = async (page) => (await fake.calls(page, 'set_settings')).at(-1)?.args.settings;

// Synthetic key events, for codes a real keyboard in the test browser cannot send.
const keyEvent = (page, type, code) =>
  page.evaluate(([t, c]) => window.dispatchEvent(new KeyboardEvent(t, { code: c, bubbles: true, cancelable: true })), [type, code]);

describe('Hotkeys', () => {
  const chords = [
    ['three keys in press order', ['ControlLeft', 'AltLeft', 'Space'], 'ControlLeft+AltLeft+Space'],
    ['a modifier alone', ['AltRight'], 'AltRight'],
    ['a digit key', ['Digit1'], 'Num1'],
    ['a letter with a modifier', ['ShiftRight', 'KeyK'], 'ShiftRight+KeyK'],
    ['keys without a name are skipped', ['ControlRight', 'ArrowUp', 'F5'], 'ControlRight+F5'],
    ['the Super keys as WebKitGTK reports them', ['OSLeft', 'OSRight'], 'MetaLeft+MetaRight', 'synthetic'],
  ];
  for (const [name, keys, saved, how] of chords) {
    test(`capture: ${name}`, async () => {
      const page = await openPage(browser);
      const row = page.locator('.row', { hasText: 'Push-to-talk' });
      await row.getByRole('button', { name: 'Change' }).click();
      await settle(page, 50);
      assert.equal(await row.getByRole('button').textContent(), 'Press keys… (release to set)');
      for (const key of keys) {
        if (how === 'synthetic') await keyEvent(page, 'keydown', key);
        else await page.keyboard.down(key);
      }
      assert.equal((await fake.calls(page, 'set_settings')).length, 0, 'nothing is saved while keys are held');
      for (const key of [...keys].reverse()) {
        if (how === 'synthetic') await keyEvent(page, 'keyup', key);
        else await page.keyboard.up(key);
      }
      await settle(page);
      assert.equal((await lastSaved(page)).ptt_hotkey, saved);
      assert.equal(await row.locator('code').textContent(), saved);
      assert.equal(await row.getByRole('button').textContent(), 'Change');
      await page.context().close();
    });
  }

  test('an arrow key alone adds nothing and the capture stays on; a second click cancels', async () => {
    const page = await openPage(browser);
    const row = page.locator('.row', { hasText: 'Hands-free toggle' });
    await row.getByRole('button', { name: 'Change' }).click();
    await settle(page, 50);
    await page.keyboard.press('ArrowLeft');
    await settle(page);
    assert.equal(await row.getByRole('button').textContent(), 'Press keys… (release to set)');
    await row.getByRole('button').click();
    await page.keyboard.press('KeyQ');
    await settle(page);
    assert.equal((await fake.calls(page, 'set_settings')).length, 0);
    assert.equal(await row.locator('code').textContent(), 'ControlLeft+AltLeft+Space');
    await page.context().close();
  });
});

describe('Engines & Models', () => {
  test('the Parakeet radio waits for the model list; choosing it saves the engine', async () => {
    const page = await openPage(browser, { replies: { list_models: [] } });
    await showTab(page, 'Engines & Models');
    const parakeet = page.getByRole('radio', { name: 'Parakeet English-fast' });
    assert.ok(await parakeet.isDisabled());
    assert.ok(await page.getByText('Not included in this build.').isVisible());
    await showTab(page, 'Hotkeys');
    await fake.reply(page, 'list_models', (await import('./fixtures.js')).MODELS);
    await showTab(page, 'Engines & Models');
    await parakeet.check();
    await settle(page);
    assert.equal((await lastSaved(page)).engine, 'parakeet_en');
    assert.ok(await page.getByText('English only, fastest. © NVIDIA (CC-BY-4.0).').isVisible());
    await page.context().close();
  });

  test('download progress, then a failed download returns the row to "Download" before the alert', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Engines & Models');
    await fake.hold(page, 'download_model');
    const row = page.locator('[data-model="small"]');
    await row.getByRole('button', { name: 'Download' }).click();
    await fake.emit(page, 'model-download-progress', { id: 'small', downloaded: 121_900_000, total: 487_601_967 });
    await settle(page, 50);
    assert.equal(await row.locator('.percent').textContent(), '25%');
    assert.equal(await row.locator('progress').getAttribute('max'), '487601967');

    // The alert records what the row showed when it opened.
    await page.evaluate(() => {
      window.__alerts = [];
      window.alert = (message) => {
        const actions = document.querySelector('[data-model="small"] .row-actions').textContent;
        window.__alerts.push({ message, rowText: actions });
      };
    });
    await fake.release(page, 'download_model', { error: 'checksum mismatch for ggml-small.bin' });
    await settle(page);
    const alerts = await page.evaluate(() => window.__alerts);
    assert.deepEqual(alerts, [{ message: 'checksum mismatch for ggml-small.bin', rowText: 'Download' }]);
    assert.equal(await row.locator('progress').count(), 0);
    await page.context().close();
  });

  test('a last progress that arrives after the failure is cleared by the "models-changed" that follows it', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Engines & Models');
    await page.evaluate(() => {
      window.alert = () => {};
    });
    await fake.hold(page, 'download_model');
    const row = page.locator('[data-model="small"]');
    await row.getByRole('button', { name: 'Download' }).click();
    await fake.release(page, 'download_model', { error: 'The file arrived damaged and was not kept — try again.' });
    await settle(page);
    // The backend's last progress (the whole file arrived) and then its "models-changed".
    await fake.emit(page, 'model-download-progress', { id: 'small', downloaded: 487_601_967, total: 487_601_967 });
    await settle(page, 50);
    assert.equal(await row.locator('.percent').textContent(), '100%');
    await fake.emit(page, 'models-changed', null);
    await settle(page);
    assert.deepEqual(await row.getByRole('button').allTextContents(), ['Download']);
    await page.context().close();
  });

  test('"models-changed" clears progress and refetches; "asr-ready" shows the loaded model', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Engines & Models');
    await fake.emit(page, 'model-download-progress', { id: 'small', downloaded: 5, total: 10 });
    await settle(page, 50);
    const { MODELS } = await import('./fixtures.js');
    await fake.reply(page, 'list_models', MODELS.map((m) => (m.id === 'small' ? { ...m, downloaded: true } : m)));
    await fake.emit(page, 'models-changed', null);
    await fake.emit(page, 'asr-ready', 'small');
    await settle(page);
    const row = page.locator('[data-model="small"]');
    assert.deepEqual(await row.getByRole('button').allTextContents(), ['Use', 'Delete']);
    assert.ok(await page.getByText('Active model loaded: small').isVisible());
    await row.getByRole('button', { name: 'Use' }).click();
    await settle(page);
    assert.equal((await lastSaved(page)).whisper_model, 'small');
    assert.match(await row.locator('.hint').textContent(), / · ACTIVE$/);
    await page.context().close();
  });
});

describe('Model rows tell the selected model\'s state', () => {
  const rowsWith = (id, changes) => MODELS.map((m) => (m.id === id ? { ...m, ...changes } : m));

  test('a selected model not on disk reads "selected — not downloaded", never "ACTIVE"; a CPU-only machine is told which models keep up', async () => {
    const page = await openPage(browser, { replies: { list_models: rowsWith('large-v3-turbo', { downloaded: false }) } });
    await showTab(page, 'Engines & Models');
    const row = page.locator('[data-model="large-v3-turbo"]');
    assert.match(await row.locator('.hint').first().textContent(), / · selected — not downloaded$/);
    assert.deepEqual(await row.getByRole('button').allTextContents(), ['Download']);
    const callout = await page.locator('.callout-warning').textContent();
    assert.match(callout, /the speech model Whisper Large v3 Turbo is not on this machine/);
    assert.match(callout, /Whisper tiny, base and small dictate in about real time/);
    // A machine with a GPU back end is not told about the processor.
    await fake.reply(page, 'get_capabilities', { os: 'macos', arch: 'aarch64', total_ram_gb: 16, apple_silicon: true, nvidia_vram_gb: null, tier: 'A', gpu_backend: true });
    await showTab(page, 'Hotkeys');
    await showTab(page, 'Engines & Models');
    assert.doesNotMatch(await page.locator('.callout-warning').textContent(), /real time/);
    await page.context().close();
  });

  test('a damaged model shows the damage and downloads again (its file deleted first)', async () => {
    const page = await openPage(browser, { replies: { list_models: rowsWith('large-v3-turbo', { damaged: true }) } });
    await showTab(page, 'Engines & Models');
    const row = page.locator('[data-model="large-v3-turbo"]');
    assert.match(await row.locator('.hint').first().textContent(), / · selected — damaged$/);
    assert.ok(await row.getByText('This file failed its checksum check and cannot be used: download it again.').isVisible());
    assert.deepEqual(await row.getByRole('button').allTextContents(), ['Download again', 'Delete']);
    await row.getByRole('button', { name: 'Download again' }).click();
    await settle(page);
    const order = (await page.evaluate(() => window.__fake.calls)).filter((c) => ['delete_model', 'download_model'].includes(c.cmd));
    assert.deepEqual(order.map((c) => [c.cmd, c.args.id]), [['delete_model', 'large-v3-turbo'], ['download_model', 'large-v3-turbo']]);
    await page.context().close();
  });

  test('Delete asks first in the app\'s own message box; Cancel and Escape keep the model', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Engines & Models');
    const row = page.locator('[data-model="tiny"]');
    await row.getByRole('button', { name: 'Delete' }).click();
    await settle(page, 50);
    const dialog = page.getByRole('alertdialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Delete Whisper Tiny?');
    assert.match(await dialog.locator('p').textContent(), /^Its file \(78 MB\) is removed from this machine/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'Enter does not delete');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await row.getByRole('button', { name: 'Delete' }).click();
    await settle(page, 50);
    await page.keyboard.press('Escape');
    await settle(page, 50);
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    assert.equal((await fake.calls(page, 'delete_model')).length, 0);

    await row.getByRole('button', { name: 'Delete' }).click();
    await settle(page, 50);
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await settle(page);
    assert.deepEqual((await fake.calls(page, 'delete_model')).map((c) => c.args), [{ id: 'tiny' }]);
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    await page.context().close();
  });
});

describe('Languages', () => {
  test('Parakeet leaves only English enabled, with its hint', async () => {
    const page = await openPage(browser, { replies: { get_settings: { ...SETTINGS, engine: 'parakeet_en', language: 'en' } } });
    await showTab(page, 'Languages');
    const radios = page.locator('.card').first().getByRole('radio');
    const enabled = await radios.evaluateAll((inputs) => inputs.filter((i) => !i.disabled).map((i) => i.closest('label').textContent));
    assert.deepEqual(enabled, ['English']);
    assert.ok(await page.getByText('Parakeet is English-only — switch engine to Whisper in Engines & Models to dictate in other languages.').isVisible());
    await page.context().close();
  });

  test('per-language models: add an entry, then "App default" removes it', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Languages');
    const size = page.getByLabel('Model size');
    assert.ok(await size.isDisabled());
    await page.getByLabel('Add language').selectOption('de');
    await size.selectOption('tiny');
    await settle(page);
    assert.deepEqual((await lastSaved(page)).per_language_model, { de: 'tiny' });
    assert.equal(await page.getByLabel('Add language').inputValue(), '');

    const perGerman = page.getByLabel('Model for German');
    assert.equal(await perGerman.inputValue(), 'tiny');
    assert.deepEqual(await perGerman.locator('option').allTextContents(), ['App default (large-v3-turbo)', 'tiny', 'large-v3-turbo']);
    await perGerman.selectOption('');
    await settle(page);
    assert.deepEqual((await lastSaved(page)).per_language_model, {});
    assert.equal(await page.getByLabel('Model for German').count(), 0);
    await page.context().close();
  });

  test('translate follows the checkbox and every "translate-mode" event', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Languages');
    const box = page.getByRole('checkbox', { name: 'Translate to English' });
    await box.check();
    await settle(page);
    assert.deepEqual((await fake.calls(page, 'set_translate_mode')).map((c) => c.args), [{ on: true }]);
    await fake.emit(page, 'translate-mode', false);
    await settle(page, 50);
    assert.equal(await box.isChecked(), false);
    await page.context().close();
  });
});

describe('AI & Cleanup', () => {
  test('the capability line, and "Use" reloads the model after the save answers', async () => {
    const page = await openPage(browser, {
      replies: { get_capabilities: { os: 'linux', arch: 'x86_64', total_ram_gb: 7.6, apple_silicon: false, nvidia_vram_gb: 0, tier: 'B' } },
    });
    await showTab(page, 'AI & Cleanup');
    assert.equal(await page.locator('.callout').textContent(), 'linux/x86_64, 8 GB RAM → Tier B — AI cleanup with a compact 3B model');
    await fake.hold(page, 'set_settings');
    await page.locator('[data-model="llama-3.2-3b"]').getByRole('button', { name: 'Use' }).click();
    await settle(page);
    assert.equal((await fake.calls(page, 'reload_ai')).length, 0);
    await fake.release(page, 'set_settings', { error: 'disk full' });
    await settle(page);
    assert.equal((await fake.calls(page, 'reload_ai')).length, 1);
    assert.equal((await fake.calls(page, 'set_settings'))[0].args.settings.llm_model, 'llama-3.2-3b');
    await page.context().close();
  });
});

describe('Hotwords', () => {
  test('add, remove, and blank halves add nothing', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Hotwords');
    const heard = page.getByPlaceholder('heard as… (e.g. post gress)');
    const should = page.getByPlaceholder('should be… (e.g. Postgres)');
    await heard.fill('kube ctl');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await settle(page);
    assert.equal((await fake.calls(page, 'set_settings')).length, 0);
    assert.equal(await heard.inputValue(), 'kube ctl');

    await should.fill(' kubectl ');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await settle(page);
    assert.deepEqual((await lastSaved(page)).hotwords.at(-1), { from: 'kube ctl', to: ' kubectl ' });
    assert.equal(await heard.inputValue(), '');

    await page.locator('.row', { hasText: '“john”' }).getByRole('button', { name: 'Remove' }).click();
    await settle(page);
    assert.deepEqual((await lastSaved(page)).hotwords.map((h) => h.from), ['post gress', 'kube ctl']);
    await page.context().close();
  });

  test('suggestions: "Add" adds and dismisses, "Dismiss" only dismisses; both ask again', async () => {
    const page = await openPage(browser, {
      replies: { get_hotword_suggestions: [{ from: 'jira', to: 'Jira' }, { from: '<b>x</b>', to: 'X' }] },
    });
    await showTab(page, 'Hotwords');
    const callout = page.locator('.callout');
    assert.match(await callout.textContent(), /^Suggested from your corrections:“jira” → “Jira”/);
    assert.equal(await callout.locator('b').count(), 1, 'suggested text is never markup');

    await callout.locator('.suggestion', { hasText: '“jira”' }).getByRole('button', { name: 'Add' }).click();
    await settle(page);
    assert.deepEqual((await lastSaved(page)).hotwords.at(-1), { from: 'jira', to: 'Jira' });
    await callout.locator('.suggestion', { hasText: 'X' }).getByRole('button', { name: 'Dismiss' }).click();
    await settle(page);
    const dismissed = (await fake.calls(page, 'dismiss_hotword_suggestion')).map((c) => c.args);
    assert.deepEqual(dismissed, [{ from: 'jira', to: 'Jira' }, { from: '<b>x</b>', to: 'X' }]);
    assert.equal((await fake.calls(page, 'set_settings')).length, 1);
    assert.equal((await fake.calls(page, 'get_hotword_suggestions')).length, 3);
    await page.context().close();
  });
});

describe('Statistics', () => {
  const cases = [
    [90, '1.5 h'],
    [59.6, '60 min'],
  ];
  for (const [minutes, text] of cases) {
    test(`${minutes} minutes saved read "${text}"`, async () => {
      const { STATS } = await import('./fixtures.js');
      const page = await openPage(browser, { replies: { get_stats: { ...STATS, minutes_saved: minutes } } });
      await showTab(page, 'Statistics');
      assert.equal(await page.locator('.stat-card.large .stat-value').textContent(), text);
      await page.context().close();
    });
  }

  test('totals, bars by language (largest first) and the 5-second refresh', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Statistics');
    const grid = await page.locator('.stat-grid .stat-card').allTextContents();
    assert.deepEqual(grid, ['12,345words dictated', '132average WPM', '321dictations']);
    const languages = page.locator('.card', { has: page.locator('.bar-name', { hasText: 'de' }) });
    assert.deepEqual(await languages.locator('.bar-name').allTextContents(), ['en', 'de']);
    assert.deepEqual(await languages.locator('.bar-words').allTextContents(), ['10,000 words', '2,345 words']);
    const engines = page.locator('.card', { has: page.locator('.bar-name', { hasText: 'whisper' }) });
    assert.deepEqual(await engines.locator('.bar-words').allTextContents(), ['11,000 words', '1,345 words']);
    const widths = await languages.locator('.bar-fill').evaluateAll((bars) => bars.map((b) => b.style.width));
    assert.deepEqual(widths.map((w) => Math.round(parseFloat(w))), [81, 19]);

    await fake.reply(page, 'get_stats', { total_dictations: 0, total_words: 0, avg_wpm: 0, minutes_saved: 0, words_by_language: {}, words_by_engine: {} });
    await settle(page, 5000);
    assert.ok(await page.getByText('No dictations yet — hold your push-to-talk key and speak!').isVisible());
    await page.context().close();
  });
});

describe('Permissions', () => {
  test('a permission granted elsewhere flips its badge within about 2 s, without a click', async () => {
    const missing = { ...PERMISSIONS_READY, input_monitoring: 'denied', ready: false };
    const page = await openPage(browser, { replies: { get_permissions: missing } });
    const row = page.locator('.row', { hasText: 'Input Monitoring' });
    assert.equal(await row.locator('.badge').textContent(), 'Not granted');
    assert.ok(await page.getByText('Dictation is disabled until the permissions below are granted.').isVisible());
    assert.equal(await page.locator('.row', { hasText: 'Microphone' }).first().locator('.badge').textContent(), 'No permission needed');
    assert.equal(await page.locator('.row', { hasText: 'Microphone' }).first().getByRole('button').count(), 0);

    await row.getByRole('button', { name: 'Grant…' }).click();
    await settle(page, 50);
    assert.deepEqual((await fake.calls(page, 'request_permission')).map((c) => c.args), [{ which: 'input_monitoring' }]);

    await fake.reply(page, 'get_permissions', PERMISSIONS_READY);
    await settle(page, 2100);
    assert.equal(await row.locator('.badge').textContent(), 'Granted');
    assert.ok(await page.getByText('All set — Corvane can dictate anywhere.').isVisible());
    await page.context().close();
  });

  test("a denial's reason from the desktop is the row's hint", async () => {
    const reason = 'this is a Wayland session: global hotkeys need an X11 session';
    const denied = { ...PERMISSIONS_READY, input_monitoring: 'denied', ready: false, details: { input_monitoring: reason } };
    const page = await openPage(browser, { replies: { get_permissions: denied } });
    await showTab(page, 'Permissions');
    const row = page.locator('.row', { hasText: 'Input Monitoring' });
    assert.equal(await row.locator('.hint').textContent(), 'This is a Wayland session: global hotkeys need an X11 session.');
    // Nothing to grant where the desktop said why.
    assert.equal(await row.getByRole('button').count(), 0);
    const accessibility = page.locator('.row', { hasText: 'Accessibility' });
    assert.match(await accessibility.locator('.hint').textContent(), /^Lets Corvane type/);
    // Every note on the page speaks of this desktop, none of another's.
    assert.match(await page.locator('.hint').last().textContent(), /^Linux: there is no microphone permission/);
    assert.doesNotMatch(await page.locator('main').textContent(), /Windows|Administrator|System Settings|toggle it off/);

    await fake.reply(page, 'get_permissions', PERMISSIONS_READY);
    await settle(page, 2100);
    assert.match(await row.locator('.hint').textContent(), /^Lets Corvane see your global hotkey/);
    await page.context().close();
  });

  test('"All set" only when dictation can work: not without the speech model, not without a microphone', async () => {
    const noModel = MODELS.map((m) => (m.id === 'large-v3-turbo' ? { ...m, downloaded: false } : m));
    const page = await openPage(browser, { replies: { list_models: noModel } });
    await showTab(page, 'Permissions');
    assert.equal(await page.getByText('All set — Corvane can dictate anywhere.').count(), 0);
    assert.match(await page.locator('.callout-warning').textContent(), /Speech model: Whisper Large v3 Turbo is not downloaded/);

    const reason = 'no microphone found — is the sound server running?';
    await fake.reply(page, 'list_models', MODELS);
    await fake.reply(page, 'get_permissions', { ...PERMISSIONS_READY, microphone: 'denied', ready: false, details: { microphone: reason } });
    await showTab(page, 'Hotkeys');
    await showTab(page, 'Permissions');
    await settle(page, 2100);
    const callout = await page.locator('.callout-warning').textContent();
    assert.match(callout, /Microphone: no microphone found — is the sound server running\?/);
    assert.doesNotMatch(callout, /Speech model/);
    const microphone = page.locator('.row', { hasText: 'Microphone' }).first();
    assert.equal(await microphone.locator('.badge').textContent(), 'Unavailable');
    assert.equal(await microphone.locator('.hint').textContent(), 'No microphone found — is the sound server running?');
    assert.equal(await microphone.getByRole('button').count(), 0);
    await page.context().close();
  });

  test('the texts speak of this desktop', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Permissions');
    const text = await page.locator('main').textContent();
    assert.doesNotMatch(text, /AirPods|Not needed on this OS|system permissions|built-in microphone/);
    assert.match(await page.locator('.description').textContent(), /^Dictation needs a working microphone, and an X11 session/);
    await page.context().close();
  });

  test('polls only while the window is shown, lists the devices only on opening and on Refresh', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Permissions');
    const count = async (cmd) => (await fake.calls(page, cmd)).length;
    const polls = await count('get_permissions');
    await settle(page, 4100);
    assert.equal(await count('get_permissions'), polls + 2, 'about every 2 s while shown');
    assert.equal(await count('list_input_devices'), 1, 'the polls do not list the devices');

    const setVisibility = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await setVisibility('hidden');
    await settle(page, 50);
    const hiddenAt = await count('get_permissions');
    await settle(page, 10_000);
    assert.equal(await count('get_permissions'), hiddenAt, 'nothing while the window is hidden');
    await setVisibility('visible');
    await settle(page, 50);
    assert.equal(await count('get_permissions'), hiddenAt + 1, 'at once when the window is shown again');

    await fake.reply(page, 'list_input_devices', ['Built-in Audio Analog Stereo', 'USB Headset', 'Jabra Speak 510']);
    await page.locator('.row', { hasText: 'Input device' }).getByRole('button', { name: 'Refresh' }).click();
    await settle(page, 50);
    assert.equal(await count('list_input_devices'), 2);
    assert.deepEqual(await page.getByLabel('Input device').locator('option').allTextContents(), [
      'System default',
      'Built-in Audio Analog Stereo',
      'USB Headset',
      'Jabra Speak 510',
    ]);
    await page.context().close();
  });

  test('input device list and choice', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Permissions');
    const select = page.getByLabel('Input device');
    assert.deepEqual(await select.locator('option').allTextContents(), ['System default', 'Built-in Audio Analog Stereo', 'USB Headset']);
    await select.selectOption('USB Headset');
    await settle(page);
    assert.equal((await lastSaved(page)).input_device, 'USB Headset');
    await page.context().close();
  });

  test('a failing poll shows an error toast instead of a crash report', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Permissions');
    await fake.fail(page, 'get_permissions', 'permission probe failed');
    await settle(page, 2100);
    assert.equal(await page.locator('.toast-error').textContent(), 'permission probe failed');
    assert.equal((await fake.calls(page, 'report_webview_crash')).length, 0);
    await page.context().close();
  });
});

describe('About and Snippets', () => {
  test('a logs folder that cannot be opened says why in the error toast', async () => {
    const page = await openPage(browser);
    await showTab(page, 'About');
    const message = 'Could not open the logs folder (no file manager) — it lives at /home/user/.local/share/app.corvane.Corvane';
    await fake.fail(page, 'open_logs_folder', message);
    await page.getByRole('button', { name: 'Open logs folder' }).click();
    await settle(page, 100);
    assert.equal(await page.locator('.toast-error').textContent(), message);
    assert.equal((await fake.calls(page, 'report_webview_crash')).length, 0);
    await page.context().close();
  });

  test('About shows the reply and opens only through the shell', async () => {
    const page = await openPage(browser);
    await showTab(page, 'About');
    assert.equal(await page.locator('h1').textContent(), 'About Corvane');
    assert.deepEqual(await page.locator('.kv').allTextContents(), ['Version0.1.0', 'AI capability tierB']);
    await page.getByRole('button', { name: 'Email support' }).click();
    await page.getByRole('button', { name: 'Open logs folder' }).click();
    await settle(page, 50);
    const calls = await page.evaluate(() => window.__fake.calls.filter((c) => c.type === 'open_url' || c.cmd === 'open_logs_folder'));
    assert.deepEqual(calls, [{ type: 'open_url', url: 'mailto:support@corvane.app' }, { type: 'invoke', cmd: 'open_logs_folder', args: {} }]);
    assert.equal(await page.locator('.card').last().locator('.hint').count(), 6);
    await page.context().close();
  });

  test('Snippets: add keeps line breaks; a blank trigger adds nothing', async () => {
    const page = await openPage(browser);
    await showTab(page, 'Snippets');
    await page.getByPlaceholder('Text to insert').fill('Best,\nJon');
    await page.getByRole('button', { name: 'Add snippet' }).click();
    await settle(page);
    assert.equal((await fake.calls(page, 'set_settings')).length, 0);
    await page.getByPlaceholder('Spoken trigger (e.g. my email)').fill('sign off');
    await page.getByRole('button', { name: 'Add snippet' }).click();
    await settle(page);
    assert.deepEqual((await lastSaved(page)).snippets.at(-1), { trigger: 'sign off', text: 'Best,\nJon' });
    assert.equal(await page.getByPlaceholder('Text to insert').inputValue(), '');
    await page.context().close();
  });
});

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fake, launchBrowser, openPage, pipelineState, settle, showTab, throwInPage } from './harness.js';
import { MODELS, PERMISSIONS_READY, SETTINGS } from './fixtures.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const shownTab = (page) => page.locator('.tab.active').textContent();

describe('page start', () => {
  test('opens on Hotkeys when every permission is in place', async () => {
    const page = await openPage(browser);
    assert.equal(await shownTab(page), 'Hotkeys');
    assert.equal(await page.locator('h1').textContent(), 'Hotkeys');
    assert.equal(await page.title(), 'Corvane');
    assert.deepEqual(page.errors, [], 'no script errors and nothing the content policy refused');
    await page.context().close();
  });

  test('switches to Permissions once when a permission is missing', async () => {
    const page = await openPage(browser, {
      replies: { get_permissions: { ...PERMISSIONS_READY, accessibility: 'denied', ready: false } },
    });
    assert.equal(await shownTab(page), 'Permissions');
    await showTab(page, 'Snippets');
    await settle(page, 4500); // later polls do not send the user back
    assert.equal(await shownTab(page), 'Snippets');
    await page.context().close();
  });

  // The selected speech model (large-v3-turbo in the fixture's settings) as a first run finds it.
  const withSelected = (changes) => MODELS.map((m) => (m.id === 'large-v3-turbo' ? { ...m, ...changes } : m));
  for (const [what, changes, callout] of [
    ['not downloaded', { downloaded: false }, /cannot dictate yet: the speech model Whisper Large v3 Turbo is not on this machine/],
    ['damaged', { downloaded: true, damaged: true }, /Whisper Large v3 Turbo is damaged/],
  ]) {
    test(`opens on Engines & Models with a callout when the selected speech model is ${what}`, async () => {
      const page = await openPage(browser, { replies: { list_models: withSelected(changes) } });
      assert.equal(await shownTab(page), 'Engines & Models');
      assert.match(await page.locator('.callout-warning').textContent(), callout);
      await page.context().close();
    });
  }

  test('a missing permission still opens Permissions, which names the missing model too', async () => {
    const page = await openPage(browser, {
      replies: {
        list_models: withSelected({ downloaded: false }),
        get_permissions: { ...PERMISSIONS_READY, accessibility: 'denied', ready: false },
      },
    });
    assert.equal(await shownTab(page), 'Permissions');
    assert.match(await page.locator('.callout-warning').textContent(), /Speech model: Whisper Large v3 Turbo is not downloaded/);
    await page.locator('.callout-warning').getByRole('button', { name: 'open Engines & Models' }).click();
    await settle(page);
    assert.equal(await shownTab(page), 'Engines & Models');
    await page.context().close();
  });

  test('shows only "Loading…" until the settings arrive, then the frame', async () => {
    const page = await openPage(browser, { replies: { get_settings: { __error: 'no state' } } });
    assert.equal(await page.locator('#root').textContent(), 'Loading…');
    await fake.reply(page, 'get_settings', SETTINGS);
    await fake.emit(page, 'settings-changed', null);
    await settle(page);
    assert.equal(await shownTab(page), 'Hotkeys');
    await page.context().close();
  });
});

describe('pipeline events', () => {
  test('drive the state dot and the toast', async () => {
    const page = await openPage(browser);
    const dot = page.locator('.state-dot');
    const toast = page.locator('.toast');
    const cases = [
      [pipelineState('recording'), { dot: 'recording', pulsing: true }],
      [pipelineState('recording_command'), { dot: 'recording_command', pulsing: true }],
      [pipelineState('processing'), { dot: 'processing', pulsing: false }],
      [pipelineState('idle'), { dot: 'idle', pulsing: false }],
      [{ kind: 'error', payload: 'Microphone gave only silence' }, { toast: ['error', 'Microphone gave only silence'] }],
      [{ kind: 'info', payload: 'No speech detected.' }, { toast: ['info', 'No speech detected.'] }],
      [{ kind: 'transcript', payload: 'hello there' }, { toast: ['ok', 'Inserted: hello there'] }],
    ];
    for (const [event, expected] of cases) {
      await fake.emit(page, 'pipeline-event', event);
      await settle(page, 50);
      const label = JSON.stringify(event);
      if (expected.dot) {
        assert.equal(await dot.getAttribute('data-state'), expected.dot, label);
        const animation = await dot.evaluate((el) => getComputedStyle(el).animationName);
        assert.equal(animation !== 'none', expected.pulsing, label);
        const colour = await dot.evaluate((el) => getComputedStyle(el).backgroundColor);
        const wanted = { recording: 'rgb(193, 74, 74)', recording_command: 'rgb(193, 74, 74)', processing: 'rgb(85, 96, 224)', idle: 'rgb(107, 107, 118)' };
        assert.equal(colour, wanted[expected.dot], label);
      } else {
        const [kind, text] = expected.toast;
        assert.equal(await toast.getAttribute('class'), `toast toast-${kind}`, label);
        assert.equal(await toast.textContent(), text, label);
      }
    }
    await page.context().close();
  });

  test('engine and model load failures are toasts', async () => {
    const page = await openPage(browser);
    await fake.emit(page, 'asr-error', 'model file missing');
    await settle(page, 50);
    assert.equal(await page.locator('.toast-error').textContent(), 'model file missing');
    await fake.emit(page, 'llm-error', 'rules-only (LLM not downloaded)');
    await settle(page, 50);
    assert.equal(await page.locator('.toast-error').textContent(), 'AI model: rules-only (LLM not downloaded)');
    await page.context().close();
  });

  test('a transcript holding markup is shown as text', async () => {
    const page = await openPage(browser);
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await fake.emit(page, 'pipeline-event', { kind: 'transcript', payload: hostile });
    await settle(page, 50);
    assert.equal(await page.locator('.toast').textContent(), `Inserted: ${hostile}`);
    assert.equal(await page.locator('.toast img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });
});

describe('toasts', () => {
  test('each lasts 5 s, and a replaced toast\'s timer clears its successor early', async () => {
    const page = await openPage(browser);
    const toast = page.locator('.toast');
    await fake.emit(page, 'pipeline-event', { kind: 'info', payload: 'first' });
    await settle(page, 4900);
    assert.equal(await toast.textContent(), 'first');
    await settle(page, 200);
    assert.equal(await toast.count(), 0);

    await fake.emit(page, 'pipeline-event', { kind: 'info', payload: 'one' });
    await settle(page, 3000);
    await fake.emit(page, 'pipeline-event', { kind: 'info', payload: 'two' });
    await settle(page, 1900);
    assert.equal(await toast.textContent(), 'two');
    await settle(page, 200); // the first timer fires 5 s after "one"
    assert.equal(await toast.count(), 0);
    await page.context().close();
  });
});

describe('saving', () => {
  test('every edit sends the whole record once', async () => {
    const page = await openPage(browser);
    await showTab(page, 'AI & Cleanup');
    await page.getByLabel('Rules only').check();
    await settle(page);
    const saves = await fake.calls(page, 'set_settings');
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.settings.cleanup, 'rules_only');
    assert.equal(saves[0].args.settings.ptt_hotkey, 'AltRight');
    assert.equal(Object.keys(saves[0].args.settings).length, 14);
    await page.context().close();
  });

  test('a failing save shows the saved value again and says what was not saved in a red toast', async () => {
    const page = await openPage(browser);
    const message =
      'Your change was not saved: Corvane cannot write /home/u/.local/share/app.corvane.Corvane/settings.json.tmp (Is a directory).';
    await fake.fail(page, 'set_settings', message);
    await showTab(page, 'AI & Cleanup');
    await page.getByLabel('Off', { exact: true }).first().click(); // the choice does not stay
    await settle(page);
    assert.equal((await fake.calls(page, 'set_settings'))[0].args.settings.cleanup, 'off');
    assert.equal(await page.getByLabel('Off', { exact: true }).first().isChecked(), false);
    assert.ok(await page.getByLabel('AI cleanup (recommended)').isChecked());
    const toast = page.locator('.toast');
    assert.equal(await toast.textContent(), message);
    const border = await toast.evaluate((el) => getComputedStyle(el).borderTopColor);
    assert.equal(border, 'rgb(193, 74, 74)');
    await settle(page, 5000);
    assert.equal(await toast.count(), 0);
    await page.context().close();
  });

  test('a save keeps a pause made from the tray', async () => {
    const page = await openPage(browser);
    // The tray paused dictation without telling the page.
    await fake.reply(page, 'get_settings', { ...SETTINGS, paused: true });
    await showTab(page, 'AI & Cleanup');
    await page.getByLabel('Rules only').check();
    await settle(page);
    const [save] = await fake.calls(page, 'set_settings');
    assert.equal(save.args.settings.paused, true);
    assert.equal(save.args.settings.cleanup, 'rules_only');
    await page.context().close();
  });

  test('a "settings-changed" reply older than the last save is ignored', async () => {
    const page = await openPage(browser);
    await fake.hold(page, 'get_settings');
    await fake.emit(page, 'settings-changed', null);
    await settle(page, 50);
    await showTab(page, 'AI & Cleanup');
    await page.getByLabel('Rules only').check(); // its own get_settings is held behind the first
    await settle(page, 50);
    await fake.release(page, 'get_settings', { value: { ...SETTINGS, cleanup: 'off' } });
    await settle(page, 50);
    assert.ok(await page.getByLabel('Rules only').isChecked());
    await fake.release(page, 'get_settings', { value: SETTINGS });
    await settle(page);
    assert.ok(await page.getByLabel('Rules only').isChecked());

    // With no save in between, the refetch replaces the copy.
    await fake.reply(page, 'get_settings', { ...SETTINGS, cleanup: 'off' });
    await fake.emit(page, 'settings-changed', null);
    await settle(page);
    assert.ok(await page.getByLabel('Off', { exact: true }).first().isChecked());
    await page.context().close();
  });
});

describe('crash reports', () => {
  test('the first uncaught error is reported cut to 8,192 units; later ones send nothing', async () => {
    const page = await openPage(browser);
    await throwInPage(page, 'x'.repeat(10_000));
    await throwInPage(page, 'second');
    await settle(page);
    const reports = await fake.calls(page, 'report_webview_crash');
    assert.equal(reports.length, 1);
    const { report } = reports[0].args;
    assert.equal(report.window, 'main');
    assert.equal(report.message.length, 8192);
    assert.ok(report.message.startsWith('Uncaught Error: xxx'));
    assert.equal(typeof report.stack, 'string');
    await page.context().close();
  });

  test('an unhandled rejection is reported with the reason as text', async () => {
    const page = await openPage(browser);
    await page.evaluate(() => {
      Promise.reject('backend went away');
    });
    await settle(page);
    const [call] = await fake.calls(page, 'report_webview_crash');
    assert.deepEqual(call.args.report, { message: 'backend went away', stack: '', window: 'main' });
    await page.context().close();
  });

  test('a failed delete shows a toast instead of spending the crash report', async () => {
    const page = await openPage(browser);
    await fake.fail(page, 'delete_model', 'Permission denied (os error 13)');
    await showTab(page, 'Engines & Models');
    await page.locator('[data-model="tiny"]').getByRole('button', { name: 'Delete' }).click();
    await settle(page, 50);
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await settle(page);
    assert.equal(await page.locator('.toast-error').textContent(), 'Permission denied (os error 13)');
    assert.equal((await fake.calls(page, 'report_webview_crash')).length, 0);
    await page.context().close();
  });

  test('a rendering failure shows the fallback and reports once', async () => {
    // Credits that are not a list break the About page while it renders.
    const page = await openPage(browser, { replies: { get_about: { version: '0.1.0', tier: 'A', credits: 5 } } });
    await showTab(page, 'About');
    await settle(page);
    assert.equal(await page.locator('h1').textContent(), 'Something went wrong');
    assert.match(await page.locator('.crash-fallback p').textContent(), /^Corvane's settings window hit an error\./);
    await settle(page, 6000);
    const reports = await fake.calls(page, 'report_webview_crash');
    assert.equal(reports.length, 1);
    assert.equal(reports[0].args.report.window, 'main');
    await page.context().close();
  });
});

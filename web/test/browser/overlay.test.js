import assert from 'node:assert/strict';

// The indicator window's size (src/window_specs.h).
const window_width = 420;
const window_height = 100;
import { after, before, describe, test } from 'node:test';
import { fake, launchBrowser, openPage, pipelineState, settle, throwInPage } from './harness.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openIndicator = (options) => openPage(browser, { file: 'overlay.html', ...options });

// The level bars as a person sees them: read back from the canvas, bar by bar (left to right),
// each with its height in px, its colour at its middle, and the gap to the next bar.
async function barsOf(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('.pill canvas.bars');
    if (!canvas) return [];
    const scale = canvas.width / canvas.getBoundingClientRect().width;
    const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const alpha = (x, y) => data[(y * width + x) * 4 + 3];
    const middle = Math.floor(height / 2);
    const runs = [];
    for (let x = 0; x < width; x++) {
      if (alpha(x, middle) < 128) continue;
      if (runs.length && runs.at(-1).end === x) runs.at(-1).end = x + 1;
      else runs.push({ start: x, end: x + 1 });
    }
    return runs.map((run, i) => {
      const column = Math.floor((run.start + run.end) / 2);
      let rows = 0;
      for (let y = 0; y < height; y++) if (alpha(column, y) >= 128) rows++;
      const at = (middle * width + column) * 4;
      return {
        width: (run.end - run.start) / scale,
        height: rows / scale,
        colour: `rgb(${data[at]}, ${data[at + 1]}, ${data[at + 2]})`,
        gap: i + 1 < runs.length ? (runs[i + 1].start - run.end) / scale : null,
      };
    });
  });
}

async function pillState(page) {
  const bars = await barsOf(page);
  const pill = await page.locator('.pill').evaluate((pill) => {
    const dot = pill.querySelector('.dot');
    return {
      phase: pill.dataset.phase,
      mode: pill.dataset.mode,
      dotColour: dot ? getComputedStyle(dot).backgroundColor : null,
      dotAnimation: dot ? getComputedStyle(dot).animationName : null,
      error: pill.querySelector('.error-text')?.textContent ?? null,
    };
  });
  return { ...pill, bars: bars.length, barColour: bars[0]?.colour ?? null };
}

describe('indicator phases', () => {
  test('a command dictation, then a plain one that fails, then one that hears nothing', async () => {
    const page = await openIndicator();
    assert.equal(await page.title(), 'Corvane Indicator');
    const BRAND = 'rgb(85, 96, 224)';
    const PURPLE = 'rgb(177, 140, 255)';
    const steps = [
      [{ kind: 'pipeline-event', payload: pipelineState('recording_command') }, { phase: 'command', mode: 'command', bars: 24, barColour: PURPLE }],
      [{ kind: 'pipeline-event', payload: pipelineState('processing') }, { phase: 'processing', bars: 0, dotColour: PURPLE, dotAnimation: 'dot-breathe' }],
      [{ kind: 'pipeline-event', payload: { kind: 'transcript', payload: 'done' } }, { phase: 'success', dotColour: 'rgb(74, 222, 128)', dotAnimation: 'dot-pulse' }],
      [{ kind: 'pipeline-event', payload: pipelineState('idle') }, { phase: 'success' }],
      [{ kind: 'pipeline-event', payload: pipelineState('recording') }, { phase: 'recording', mode: 'dictation', bars: 24, barColour: BRAND }],
      [{ kind: 'pipeline-event', payload: { kind: 'error', payload: 'No microphone' } }, { phase: 'error', error: 'No microphone', bars: 0 }],
      [{ kind: 'pipeline-event', payload: pipelineState('recording') }, { phase: 'recording', error: null }],
      [{ kind: 'pipeline-event', payload: { kind: 'info', payload: 'No speech detected.' } }, { phase: 'info', dotColour: 'rgb(156, 163, 175)', error: null }],
    ];
    for (const [{ kind, payload }, expected] of steps) {
      await fake.emit(page, kind, payload);
      await settle(page, 20);
      const shown = await pillState(page);
      for (const [key, value] of Object.entries(expected)) assert.equal(shown[key], value, `${JSON.stringify(payload)}: ${key}`);
    }
    assert.equal(await page.locator('.pill').textContent(), '', 'the info message is not shown');
    assert.deepEqual(page.errors, [], 'no script errors and nothing the content policy refused');
    await page.context().close();
  });

  test('bar heights follow the levels, newest on the right, 3 px wide with 3 px gaps', async () => {
    const page = await openIndicator();
    await fake.emit(page, 'pipeline-event', pipelineState('recording'));
    for (let i = 0; i < 24; i++) await fake.emit(page, 'audio-level', 0.5);
    await fake.emit(page, 'audio-level', null);
    await settle(page, 100);
    const bars = await barsOf(page);
    assert.deepEqual(
      bars.map((bar) => bar.height),
      [...new Array(23).fill(16), 4],
    );
    assert.deepEqual(new Set(bars.map((bar) => bar.width)), new Set([3]));
    assert.deepEqual(new Set(bars.slice(0, -1).map((bar) => bar.gap)), new Set([3]));
    await page.context().close();
  });

  test('a bar moves to its new height over 45 ms, and a still meter asks for no frames', async () => {
    const page = await openIndicator({ colorScheme: 'dark' });
    await fake.emit(page, 'pipeline-event', pipelineState('recording'));
    await settle(page, 100);
    await fake.emit(page, 'audio-level', 1);
    await settle(page, 25);
    const midway = (await barsOf(page)).at(-1);
    assert.ok(midway.height > 4 && midway.height < 28, `half-way: ${midway.height} px`);
    await settle(page, 60);
    const arrived = (await barsOf(page)).at(-1);
    assert.equal(arrived.height, 28);
    assert.equal(arrived.colour, 'rgb(125, 134, 240)', 'the brand colour of the dark appearance');

    await page.evaluate(() => {
      window.__wakes = 0;
      for (const name of ['requestAnimationFrame', 'setTimeout', 'setInterval']) {
        const original = window[name].bind(window);
        window[name] = (...args) => {
          window.__wakes++;
          return original(...args);
        };
      }
    });
    await settle(page, 500);
    assert.equal(await page.evaluate(() => window.__wakes), 0, 'no frames or timers while nothing changes');
    await page.context().close();
  });

  test('moving bars are painted once per level, part-way through each move, without animation frames', async () => {
    const page = await openIndicator();
    await fake.emit(page, 'pipeline-event', pipelineState('recording'));
    await settle(page, 100);
    await page.evaluate(() => {
      window.__paints = [];
      const fill = CanvasRenderingContext2D.prototype.fill;
      CanvasRenderingContext2D.prototype.fill = function (...args) {
        window.__paints.push(performance.now());
        return fill.apply(this, args);
      };
      window.__frames = 0;
      const request = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        window.__frames++;
        return request(callback);
      };
    });
    const levels = [];
    for (let i = 0; i < 30; i++) {
      levels.push(await page.evaluate(() => performance.now()));
      await fake.emit(page, 'audio-level', i % 2 === 0 ? 0.9 : 0.1);
      await settle(page, 34);
    }
    await settle(page, 200);
    const paints = await page.evaluate(() => window.__paints);
    assert.ok(paints.length >= 30 && paints.length <= 31, `${paints.length} paints for 30 levels`);
    assert.equal(await page.evaluate(() => window.__frames), 0, 'no animation frames');
    // Each level is painted after it came and before the next, part-way through its 45 ms move.
    levels.forEach((at, i) => {
      const own = paints.filter((paint) => paint > at && paint < (levels[i + 1] ?? Infinity));
      assert.ok(own.length >= 1 && own[0] - at < 45, `level ${i} at ${at}: painted at ${own}`);
    });
    await page.context().close();
  });

  // The messages a person meets, at their full length: each must be readable whole on the pill.
  const REMEDIES = [
    'Dictation failed: model tiny is damaged: ggml-tiny.bin does not match the catalogue\'s checksum — delete it and download it again in Settings → Engines & Models',
    'Dictation failed: only silence came from "Built-in Audio Analog Stereo" — is that microphone active? Pick another one in Settings → Permissions.',
    'Dictation failed: no ASR model loaded — download one in Settings → Engines & Models',
    'Dictation failed: no microphone found — is the sound server running?',
    'Command mode failed: select some text first, then hold the command key and speak.',
  ];
  for (const message of REMEDIES) {
    test(`an error is shown whole, in at most three lines: ${message.slice(0, 40)}…`, async () => {
      const page = await openIndicator();
      await fake.emit(page, 'pipeline-event', { kind: 'error', payload: message });
      await settle(page, 250);
      const text = page.locator('.error-text');
      assert.equal(await text.textContent(), message);
      const box = await text.evaluate((el) => ({
        shown: el.clientHeight,
        whole: el.scrollHeight,
        wide: el.scrollWidth > el.clientWidth,
        lines: Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)),
      }));
      assert.equal(box.whole, box.shown, 'nothing is cut off below');
      assert.ok(!box.wide, 'nothing is cut off at the side');
      assert.ok(box.lines <= 3, `${box.lines} lines`);
      const pill = await page.locator('.pill').evaluate((el) => el.getBoundingClientRect().toJSON());
      assert.ok(pill.top >= 0 && pill.bottom <= window_height && pill.left >= 0 && pill.right <= window_width, JSON.stringify(pill));
      await page.context().close();
    });
  }

  test('a message too long for three lines is cut at the third, inside the window, and markup in it stays text', async () => {
    const page = await openIndicator();
    const hostile = '<img src=x onerror="window.__pwned=1"> ' + 'the microphone stopped delivering audio '.repeat(6);
    await fake.emit(page, 'pipeline-event', { kind: 'error', payload: hostile });
    await settle(page, 250);
    const text = page.locator('.error-text');
    assert.equal(await text.textContent(), hostile);
    assert.equal(await page.locator('.pill img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const box = await text.evaluate((el) => ({ shown: el.clientHeight, whole: el.scrollHeight, line: parseFloat(getComputedStyle(el).lineHeight) }));
    assert.equal(Math.round(box.shown / box.line), 3);
    assert.ok(box.whole > box.shown);
    const pill = await page.locator('.pill').evaluate((el) => ({ rect: el.getBoundingClientRect().toJSON(), bg: getComputedStyle(el).backgroundColor }));
    assert.ok(pill.rect.top >= 0 && pill.rect.bottom <= window_height && pill.rect.right <= window_width);
    assert.equal(pill.bg, 'rgba(127, 29, 29, 0.95)');
    await page.context().close();
  });

  test('the "EN" chip comes before the bars while translate mode is on', async () => {
    const page = await openIndicator();
    await fake.emit(page, 'translate-mode', true);
    await fake.emit(page, 'pipeline-event', pipelineState('recording'));
    await settle(page, 20);
    assert.deepEqual(await page.locator('.pill > *').evaluateAll((els) => els.map((e) => e.className)), ['chip', 'bars']);
    assert.equal(await page.locator('.chip').textContent(), 'EN');
    await fake.emit(page, 'translate-mode', false);
    await settle(page, 20);
    assert.equal(await page.locator('.chip').count(), 0);
    await page.context().close();
  });

  test('a page loaded while translate mode is on asks for it and shows "EN" (as after its web process was replaced)', async () => {
    const page = await openIndicator({ replies: { get_translate_mode: true } });
    assert.equal((await fake.calls(page, 'get_translate_mode')).length, 1);
    await fake.emit(page, 'pipeline-event', pipelineState('recording'));
    await settle(page, 20);
    assert.equal(await page.locator('.chip').textContent(), 'EN');
    await fake.emit(page, 'translate-mode', false);
    await settle(page, 20);
    assert.equal(await page.locator('.chip').count(), 0);
    await page.context().close();
  });

  test('reduced motion stills the pill and the dot', async () => {
    const page = await openIndicator({ reducedMotion: 'reduce' });
    await fake.emit(page, 'pipeline-event', pipelineState('processing'));
    await settle(page, 20);
    const animations = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.pill')).animationName,
      getComputedStyle(document.querySelector('.dot')).animationName,
    ]);
    assert.deepEqual(animations, ['none', 'none']);
    await page.context().close();
  });

  test('an uncaught error is reported once, for "overlay"', async () => {
    const page = await openIndicator();
    await throwInPage(page, 'level meter broke');
    await throwInPage(page, 'again');
    await settle(page, 50);
    const reports = await fake.calls(page, 'report_webview_crash');
    assert.equal(reports.length, 1);
    assert.equal(reports[0].args.report.window, 'overlay');
    assert.equal(reports[0].args.report.message, 'Uncaught Error: level meter broke');
    await page.context().close();
  });
});

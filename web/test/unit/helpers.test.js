import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { formatBytes } from '../../src/shared/format.js';
import { MAX_REPORT_CHARS, cutReportText, errorEventMessage } from '../../src/shared/crash.js';
import { keyCodeToName } from '../../src/settings/keys.js';
import { barShare, timeSavedText, wordsText } from '../../src/settings/stats-text.js';
import { modelStateText, selectedSpeechRow, speechModelProblem } from '../../src/settings/speech-model.js';
import { machineText, tierText } from '../../src/settings/capability-text.js';

describe('formatBytes', () => {
  const cases = [
    [0, '—'],
    [-5, '—'],
    [NaN, '—'],
    [999, '1 KB'],
    [1_499, '1 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1 MB'],
    [547_500_000, '548 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_624_000_000, '1.6 GB'],
  ];
  for (const [bytes, text] of cases) {
    test(`${bytes} → ${text}`, () => assert.equal(formatBytes(bytes), text));
  }
});

describe('keyCodeToName', () => {
  const cases = [
    ['AltRight', 'AltRight'],
    ['ControlLeft', 'ControlLeft'],
    ['MetaLeft', 'MetaLeft'],
    ['OSLeft', 'MetaLeft'],
    ['OSRight', 'MetaRight'],
    ['Space', 'Space'],
    ['Backquote', 'Backquote'],
    ['CapsLock', 'CapsLock'],
    ['F1', 'F1'],
    ['F12', 'F12'],
    ['F13', null],
    ['KeyA', 'KeyA'],
    ['KeyZ', 'KeyZ'],
    ['Digit1', 'Num1'],
    ['Digit0', 'Num0'],
    ['Numpad1', null],
    ['ArrowUp', null],
    ['Enter', null],
    ['Fn', null],
    ['', null],
  ];
  for (const [code, name] of cases) {
    test(`${code || '(empty)'} → ${name}`, () => assert.equal(keyCodeToName(code), name));
  }
});

describe('time saved text', () => {
  const cases = [
    [0, '0 min'],
    [12.4, '12 min'],
    [59.4, '59 min'],
    [59.6, '60 min'],
    [60, '1.0 h'],
    [90, '1.5 h'],
    [125, '2.1 h'],
  ];
  for (const [minutes, text] of cases) {
    test(`${minutes} min → ${text}`, () => assert.equal(timeSavedText(minutes), text));
  }

  test('bar shares are relative to the sum and never divide by zero', () => {
    assert.equal(barShare(30, [30, 10]), 0.75);
    assert.equal(barShare(0, [0, 0]), 0);
  });
});

describe('crash report cut', () => {
  test('a long message is cut to the limit', () => {
    const cut = cutReportText('x'.repeat(10_000));
    assert.equal(cut.length, MAX_REPORT_CHARS);
  });

  test('the cut never splits a surrogate pair', () => {
    // The pair "😀" would straddle the limit: its high half is the 8,192nd unit.
    const text = 'a'.repeat(MAX_REPORT_CHARS - 1) + '😀' + 'tail';
    const cut = cutReportText(text);
    assert.equal(cut.length, MAX_REPORT_CHARS - 1);
    assert.ok(!/[\ud800-\udbff]$/.test(cut));
    // A pair that ends exactly at the limit is kept whole.
    const fits = 'a'.repeat(MAX_REPORT_CHARS - 2) + '😀' + 'tail';
    assert.equal(cutReportText(fits), 'a'.repeat(MAX_REPORT_CHARS - 2) + '😀');
  });

  test('short texts pass unchanged', () => {
    assert.equal(cutReportText('boom'), 'boom');
  });

  test('the message of an error event falls back to its error, then to "unknown error"', () => {
    assert.equal(errorEventMessage({ message: 'msg', error: new Error('e') }), 'msg');
    assert.equal(errorEventMessage({ message: '', error: new TypeError('bad') }), 'TypeError: bad');
    assert.equal(errorEventMessage({ message: '', error: null }), 'unknown error');
  });
});

describe('capability line', () => {
  test('names the parts the machine has', () => {
    const base = { os: 'linux', arch: 'x86_64', total_ram_gb: 15.6, apple_silicon: false, nvidia_vram_gb: null };
    assert.equal(machineText(base), 'linux/x86_64, 16 GB RAM');
    assert.equal(machineText({ ...base, nvidia_vram_gb: 0 }), 'linux/x86_64, 16 GB RAM');
    assert.equal(machineText({ ...base, nvidia_vram_gb: 7.8 }), 'linux/x86_64, 16 GB RAM, NVIDIA 8 GB');
    assert.equal(
      machineText({ ...base, os: 'macos', arch: 'aarch64', total_ram_gb: 16, apple_silicon: true }),
      'macos/aarch64, 16 GB RAM, Apple Silicon GPU',
    );
  });

  test('tier texts', () => {
    assert.equal(tierText('A'), 'Tier A — full AI cleanup with a 7-8B model');
    assert.equal(tierText('B'), 'Tier B — AI cleanup with a compact 3B model');
    assert.equal(tierText('C'), "Tier C — rules-only cleanup (this machine can't run a local AI model comfortably)");
  });
});

describe('wordsText', () => {
  const separators = (n) => n.toLocaleString('en-US');
  for (const [n, text] of [
    [1, '1 word'],
    [0, '0 words'],
    [2, '2 words'],
    [12_345, '12,345 words'],
  ]) {
    test(`${n} → ${text}`, () => assert.equal(wordsText(n, separators), text));
  }
});

describe('the selected speech model', () => {
  const rows = [
    { id: 'tiny', kind: 'whisper', downloaded: true, damaged: false },
    { id: 'small', kind: 'whisper', downloaded: false, damaged: false },
    { id: 'base', kind: 'whisper', downloaded: true, damaged: true },
    { id: 'parakeet-tdt-0.6b-v2-int8', kind: 'parakeet', downloaded: false, damaged: false },
  ];
  const settings = { engine: 'whisper', whisper_model: 'tiny', language: 'de', per_language_model: {} };
  test('the per-language model of the current language is the one in force', () => {
    assert.equal(selectedSpeechRow({ ...settings, per_language_model: { de: 'small' } }, rows).id, 'small');
    assert.equal(selectedSpeechRow({ ...settings, per_language_model: { en: 'small' } }, rows).id, 'tiny');
  });
  test('what keeps it from dictating', () => {
    assert.equal(speechModelProblem(settings, rows), null);
    assert.equal(speechModelProblem({ ...settings, whisper_model: 'small' }, rows).problem, 'missing');
    assert.equal(speechModelProblem({ ...settings, whisper_model: 'base' }, rows).problem, 'damaged');
    assert.equal(speechModelProblem({ ...settings, engine: 'parakeet_en' }, rows).problem, 'missing');
    assert.equal(speechModelProblem(settings, []), null, 'nothing is said before the list has arrived');
  });
  test('the row caption', () => {
    assert.equal(modelStateText({ selected: true, downloaded: false, damaged: false }), ' · selected — not downloaded');
    assert.equal(modelStateText({ selected: true, downloaded: true, damaged: true }), ' · selected — damaged');
    assert.equal(modelStateText({ selected: false, downloaded: true, damaged: true }), ' · damaged');
    assert.equal(modelStateText({ selected: true, downloaded: true, damaged: false }), ' · ACTIVE');
    assert.equal(modelStateText({ selected: false, downloaded: true, damaged: false }), '');
  });
});

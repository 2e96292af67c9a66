import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  LEVEL_BARS,
  applyPipelineEvent,
  barHeight,
  initialIndicator,
  pushLevel,
} from '../../src/overlay/indicator.js';

const state = (name) => ({ kind: 'state', payload: JSON.stringify(name) });

// A state in the middle of a dictation, so resets are visible.
function busy() {
  return { ...initialIndicator(), phase: 'error', mode: 'command', errorText: 'old', levels: new Array(LEVEL_BARS).fill(0.5) };
}

describe('indicator phase rules', () => {
  const zeros = new Array(LEVEL_BARS).fill(0);
  const cases = [
    ['recording', state('recording'), { phase: 'recording', mode: 'dictation', errorText: '', levels: zeros }],
    ['recording_command', state('recording_command'), { phase: 'command', mode: 'command', errorText: '', levels: zeros }],
    ['processing keeps the mode', state('processing'), { phase: 'processing', mode: 'command', errorText: 'old' }],
    ['idle changes nothing', state('idle'), { phase: 'error', mode: 'command' }],
    ['an undecodable state changes nothing', { kind: 'state', payload: 'recording' }, { phase: 'error' }],
    ['transcript', { kind: 'transcript', payload: 'hi' }, { phase: 'success', mode: 'command' }],
    ['info does not show its text', { kind: 'info', payload: 'No speech detected.' }, { phase: 'info', errorText: 'old' }],
    ['error', { kind: 'error', payload: 'Microphone gave silence' }, { phase: 'error', errorText: 'Microphone gave silence' }],
    ['unknown kinds change nothing', { kind: 'progress', payload: '1' }, { phase: 'error', errorText: 'old' }],
  ];
  for (const [name, event, expected] of cases) {
    test(name, () => {
      const next = applyPipelineEvent(busy(), event);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(next[key], value, key);
    });
  }

  test('each recording start counts as a new show; processing does not', () => {
    let s = initialIndicator();
    s = applyPipelineEvent(s, state('recording'));
    s = applyPipelineEvent(s, state('processing'));
    s = applyPipelineEvent(s, state('recording_command'));
    assert.equal(s.shows, 2);
  });
});

describe('indicator levels', () => {
  test('the newest level is the rightmost of 24', () => {
    let s = initialIndicator();
    for (let i = 1; i <= 30; i++) s = pushLevel(s, i / 100);
    assert.equal(s.levels.length, LEVEL_BARS);
    assert.equal(s.levels[LEVEL_BARS - 1], 0.3);
    assert.equal(s.levels[0], 0.07);
  });

  const heights = [
    [0, 4],
    [0.5, 16],
    [1, 28],
    [null, 4],
    [NaN, 4],
    [1.7, 28],
    [-0.2, 4],
  ];
  for (const [level, px] of heights) {
    test(`level ${level} → ${px} px`, () => assert.equal(barHeight(level), px));
  }
});

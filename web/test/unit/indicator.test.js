import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { LEVEL_BARS, applyPipelineEvent, barHeight, initialIndicator, startsRecording } from '../../src/overlay/indicator.js';
import { BAR_TRANSITION_MS, LevelMeter, MID_FRAME_MS, nextFrame } from '../../src/overlay/meter.js';

const state = (name) => ({ kind: 'state', payload: JSON.stringify(name) });

// A state in the middle of a dictation, so resets are visible.
function busy() {
  return { ...initialIndicator(), phase: 'error', mode: 'command', errorText: 'old' };
}

describe('indicator phase rules', () => {
  const cases = [
    ['recording', state('recording'), { phase: 'recording', mode: 'dictation', errorText: '' }],
    ['recording_command', state('recording_command'), { phase: 'command', mode: 'command', errorText: '' }],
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

  test('only the two recording states start a recording (and reset the levels)', () => {
    const starts = ['recording', 'recording_command', 'processing', 'idle'].map((name) => startsRecording(state(name)));
    assert.deepEqual(starts, [true, true, false, false]);
    assert.equal(startsRecording({ kind: 'transcript', payload: '"recording"' }), false);
  });
});

describe('indicator levels', () => {
  const flat = new Array(LEVEL_BARS).fill(4);

  test('the newest level is the rightmost of 24, once its bar has moved', () => {
    const meter = new LevelMeter(0);
    for (let i = 1; i <= 30; i++) meter.push(i / 100, i * 33);
    const heights = meter.heights(30 * 33 + BAR_TRANSITION_MS);
    assert.equal(heights.length, LEVEL_BARS);
    assert.equal(heights[LEVEL_BARS - 1], barHeight(0.3));
    assert.equal(heights[0], barHeight(0.07));
  });

  test('a bar moves linearly over 45 ms from where it stands, as a CSS transition does', () => {
    const meter = new LevelMeter(0);
    meter.push(1, 1000); // the rightmost bar: 4 → 28 px
    assert.equal(meter.heights(1000).at(-1), 4);
    assert.equal(meter.heights(1000 + 22.5).at(-1), 16);
    assert.ok(meter.moving(1044));
    assert.equal(meter.heights(1045).at(-1), 28);
    assert.equal(meter.moving(1045), false);
    // A level arriving half-way starts the next move from the height shown at that moment.
    const halfway = new LevelMeter(0);
    halfway.push(1, 1000);
    halfway.push(0, 1000 + 22.5); // the 28 px target moves one bar left; the rightmost goes back to 4
    assert.equal(halfway.heights(1022.5).at(-1), 16);
    assert.equal(halfway.heights(1022.5).at(-2), 4);
    assert.equal(halfway.heights(1067.5).at(-2), 28);
    assert.equal(halfway.heights(1067.5).at(-1), 4);
  });

  test('a recording starts from flat, still bars, and the painter is told of every change', () => {
    const meter = new LevelMeter(0);
    let told = 0;
    meter.onChange = () => told++;
    meter.push(0.8, 100);
    meter.reset(110);
    assert.deepEqual(meter.heights(110), flat);
    assert.equal(meter.moving(110), false);
    assert.equal(told, 2);
    meter.push(0, 200); // silence after silence: nothing moves
    assert.equal(meter.moving(201), false);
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

describe('indicator frames', () => {
  // The frames a painter following the meter paints for levels pushed at `times` (ms), and the
  // rightmost bar's height in each.
  function framesFor(times, levels = times.map((_, i) => (i + 1) % 2)) {
    const meter = new LevelMeter(0);
    const frames = [];
    let due = null;
    let lastPaint = -Infinity;
    const paintUntil = (limit) => {
      while (due !== null && due < limit) {
        frames.push({ at: due, height: meter.heights(due).at(-1) });
        lastPaint = due;
        due = meter.nextFrame(lastPaint, due);
      }
    };
    times.forEach((at, i) => {
      paintUntil(at);
      if (due === null) lastPaint = at;
      meter.push(levels[i], at);
      due = meter.nextFrame(lastPaint, at);
    });
    paintUntil(Infinity);
    return frames;
  }

  test('levels every 33-36 ms: one frame per level, part-way through its move, and one where the last ends', () => {
    const times = Array.from({ length: 30 }, (_, i) => 1000 + i * 33 + (i % 3));
    const frames = framesFor(times);
    assert.equal(frames.length, times.length + 1);
    times.forEach((at, i) => {
      const next = times[i + 1] ?? Infinity;
      const own = frames.filter((frame) => frame.at > at && frame.at < next);
      assert.ok(own.length >= 1, `level ${i} is painted before the next comes`);
      assert.equal(own[0].at, at + MID_FRAME_MS);
    });
    const last = times.at(-1);
    assert.deepEqual(frames.slice(-2).map((frame) => frame.at), [last + MID_FRAME_MS, last + BAR_TRANSITION_MS]);
    assert.equal(frames.at(-1).height, barHeight(0), 'the last move ends at its level');
    assert.ok(frames.slice(0, -1).every((frame) => frame.height > 4 && frame.height < 28), 'each frame part-way');
  });

  test('a single move is painted half-way, then where it ends', () => {
    const frames = framesFor([500], [1]);
    assert.deepEqual(
      frames.map((frame) => frame.at),
      [500 + MID_FRAME_MS, 500 + BAR_TRANSITION_MS],
    );
    assert.ok(frames[0].height > 4 && frames[0].height < 28, `half-way: ${frames[0].height} px`);
  });

  test('levels faster than a frame still get frames, at most 45 ms apart; slow ones each get their own', () => {
    const fast = framesFor(Array.from({ length: 40 }, (_, i) => 100 + i * 10));
    const gaps = fast.slice(1).map((frame, i) => frame.at - fast[i].at);
    assert.ok(fast.length >= 8, `${fast.length} frames`);
    assert.ok(Math.max(...gaps) <= BAR_TRANSITION_MS, `gaps ${gaps}`);
    const slow = framesFor([100, 400, 700]);
    assert.deepEqual(
      slow.map((frame) => frame.at),
      [122, 145, 422, 445, 722, 745],
    );
  });

  test('a still meter plans no frame', () => {
    const meter = new LevelMeter(0);
    assert.equal(meter.nextFrame(-Infinity, 10), null);
    meter.push(0, 100); // silence after silence
    assert.equal(meter.nextFrame(-Infinity, 100), null);
    assert.equal(nextFrame(100, -Infinity, 146), null, 'a move that has ended');
  });
});

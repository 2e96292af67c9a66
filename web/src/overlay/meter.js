// The level meter of the recording indicator: the last 24 levels and the bars' motion between
// them. Levels arrive about every 33 ms; each bar then moves linearly over 45 ms from the height
// it shows at that moment to its new one, as a CSS height transition would. Pure: time is given.
import { BAR_MIN_PX, LEVEL_BARS, barHeight } from './indicator.js';

export const BAR_TRANSITION_MS = 45;
// While the bars move they are painted at the pace the levels come, not the display's: once
// part-way through each move (levels come about every 33 ms, so each one gets its frame before the
// next arrives) and once where a move ends, if no level came meanwhile.
export const MID_FRAME_MS = 22;
// Levels that come faster than MID_FRAME_MS still get a frame at least this often.
export const LONGEST_FRAME_GAP_MS = BAR_TRANSITION_MS;

// When to paint next, given when the bars' current move began and when the picture was last up
// to date (painted, or still before this move): a time after `now` (`now` itself when a frame is
// overdue), or null when nothing moves any more. Pure.
export function nextFrame(moveStart, lastPaint, now) {
  const due = [moveStart + MID_FRAME_MS, moveStart + BAR_TRANSITION_MS].find((at) => at > now);
  if (due === undefined) return null;
  return Math.min(due, Math.max(lastPaint + LONGEST_FRAME_GAP_MS, now));
}

export class LevelMeter {
  constructor(now = 0) {
    // Told after every change (the bars' painter plans its next frame).
    this.onChange = null;
    this.reset(now);
  }

  // A recording starts from flat bars.
  reset(now) {
    this.levels = new Array(LEVEL_BARS).fill(0);
    this.from = new Array(LEVEL_BARS).fill(BAR_MIN_PX);
    this.to = this.from.slice();
    this.start = now - BAR_TRANSITION_MS;
    this.onChange?.();
  }

  // Drops the oldest level and appends the newest (the rightmost bar).
  push(level, now) {
    this.from = this.heights(now);
    this.levels.shift();
    this.levels.push(level);
    this.to = this.levels.map(barHeight);
    this.start = now;
    this.onChange?.();
  }

  // The bars' heights in px at `now`, oldest (leftmost) first.
  heights(now) {
    const progress = this.progress(now);
    if (progress >= 1) return this.to.slice();
    return this.from.map((from, i) => from + (this.to[i] - from) * progress);
  }

  // The heights the bars are moving to.
  targets() {
    return this.to.slice();
  }

  // True while a bar is still on its way to its height.
  moving(now) {
    return this.progress(now) < 1 && this.from.some((from, i) => from !== this.to[i]);
  }

  // When the bars should next be painted (see nextFrame), or null while they stand still.
  nextFrame(lastPaint, now) {
    return this.moving(now) ? nextFrame(this.start, lastPaint, now) : null;
  }

  progress(now) {
    return Math.min(Math.max((now - this.start) / BAR_TRANSITION_MS, 0), 1);
  }
}

// The level meter of the recording indicator: the last 24 levels and the bars' motion between
// them. Levels arrive about every 33 ms; each bar then moves linearly over 45 ms from the height
// it shows at that moment to its new one, as a CSS height transition would. Pure: time is given.
import { BAR_MIN_PX, LEVEL_BARS, barHeight } from './indicator.js';

export const BAR_TRANSITION_MS = 45;

export class LevelMeter {
  constructor(now = 0) {
    // Told after every change (the bars' painter asks for a frame).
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

  progress(now) {
    return Math.min(Math.max((now - this.start) / BAR_TRANSITION_MS, 0), 1);
  }
}

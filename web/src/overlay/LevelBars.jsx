// The 24 level bars, drawn on one canvas. The meter plans the frames: while the bars move they are
// painted about once per level, on a timer rather than at every display frame, and a still meter
// costs nothing.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { BAR_AREA_PX, BAR_AREA_WIDTH_PX, BAR_GAP_PX, BAR_RADIUS_PX, BAR_WIDTH_PX } from './indicator.js';

// The radius as CSS draws it on a 3 px wide bar: corners that would overlap are scaled down.
const RADIUS = Math.min(BAR_RADIUS_PX, BAR_WIDTH_PX / 2);

// A bar's top and bottom edge on device pixels, as layout would put a box of that height.
function edges(height, scale) {
  const snap = (px) => Math.round(px * scale) / scale;
  return [snap((BAR_AREA_PX - height) / 2), snap((BAR_AREA_PX + height) / 2)];
}

const sameEdges = (a, b) => a.every((edge, i) => edge === b[i]);

function paint(context, bars, colour) {
  context.clearRect(0, 0, BAR_AREA_WIDTH_PX, BAR_AREA_PX);
  context.fillStyle = colour;
  context.beginPath();
  bars.forEach(([top, bottom], i) => {
    context.roundRect(i * (BAR_WIDTH_PX + BAR_GAP_PX), top, BAR_WIDTH_PX, bottom - top, RADIUS);
  });
  context.fill();
}

// Draws `meter` on `canvas` whenever it changes.
class BarPainter {
  constructor(canvas, meter) {
    this.canvas = canvas;
    this.meter = meter;
    this.timer = 0;
    this.lastFrame = -Infinity;
    this.drawn = null;
    this.scale = window.devicePixelRatio || 1;
    canvas.width = Math.round(BAR_AREA_WIDTH_PX * this.scale);
    canvas.height = Math.round(BAR_AREA_PX * this.scale);
    this.context = canvas.getContext('2d');
    this.context.setTransform(this.scale, 0, 0, this.scale, 0, 0);
    this.readColour();
  }

  // The bar colour comes from the style sheet (brand, command or dark appearance).
  readColour() {
    this.colour = getComputedStyle(this.canvas).color;
    this.drawn = null;
    this.request();
  }

  // A change of the meter: a jump (a recording start, a new colour) is painted at once, a move
  // at the meter's next frame.
  request() {
    const now = performance.now();
    // With no frame planned, the picture was up to date until now.
    if (this.timer === 0) this.lastFrame = now;
    const due = this.meter.nextFrame(this.lastFrame, now);
    if (due === null) {
      this.stop();
      this.draw(now);
    } else {
      this.schedule(due, now);
    }
  }

  schedule(due, now) {
    this.stop();
    this.timer = setTimeout(() => this.frame(), due - now);
  }

  // One frame of a move; the next is planned only while a bar will still move by a device pixel.
  frame() {
    this.timer = 0;
    const now = performance.now();
    const bars = this.draw(now);
    this.lastFrame = now;
    const due = this.meter.nextFrame(now, now);
    const targets = this.meter.targets().map((height) => edges(height, this.scale));
    if (due !== null && targets.some((bar, i) => !sameEdges(bar, bars[i]))) this.schedule(due, now);
  }

  // Paints only when a bar's edges moved by a device pixel; returns the bars' edges at `now`.
  draw(now) {
    const bars = this.meter.heights(now).map((height) => edges(height, this.scale));
    const changed = (bar, i) => !this.drawn || !sameEdges(bar, this.drawn[i]);
    if (bars.some(changed)) {
      paint(this.context, bars, this.colour);
      this.drawn = bars;
    }
    return bars;
  }

  stop() {
    if (this.timer !== 0) clearTimeout(this.timer);
    this.timer = 0;
  }
}

export function LevelBars({ meter, mode }) {
  const canvas = useRef(null);
  const painter = useRef(null);

  useLayoutEffect(() => {
    const current = new BarPainter(canvas.current, meter);
    painter.current = current;
    meter.onChange = () => current.request();
    const appearance = window.matchMedia?.('(prefers-color-scheme: dark)');
    const recolour = () => current.readColour();
    appearance?.addEventListener?.('change', recolour);
    return () => {
      current.stop();
      meter.onChange = null;
      appearance?.removeEventListener?.('change', recolour);
    };
  }, [meter]);

  useLayoutEffect(() => painter.current?.readColour(), [mode]);

  return (
    <canvas
      ref={canvas}
      class="bars"
      role="img"
      aria-label="Audio level"
      style={{ width: `${BAR_AREA_WIDTH_PX}px`, height: `${BAR_AREA_PX}px` }}
    />
  );
}

// What the recording indicator shows, as a pure state and the rules that change it.
import { decodeStateName } from '../shared/pipeline.js';

export const LEVEL_BARS = 24;
export const BAR_MIN_PX = 4;
export const BAR_RANGE_PX = 24;
// The bar area: bars 3 px wide with 3 px gaps, 28 px high, each bar centred vertically.
export const BAR_WIDTH_PX = 3;
export const BAR_GAP_PX = 3;
export const BAR_AREA_PX = BAR_MIN_PX + BAR_RANGE_PX;
export const BAR_RADIUS_PX = 2;
export const BAR_AREA_WIDTH_PX = LEVEL_BARS * BAR_WIDTH_PX + (LEVEL_BARS - 1) * BAR_GAP_PX;

export function initialIndicator() {
  return {
    phase: 'recording',
    mode: 'dictation',
    errorText: '',
    translate: false,
    // Counts the recordings begun, so the pill can play its entry for each.
    shows: 0,
  };
}

// The levels live in the page's level meter (meter.js), which a recording start resets too.
const startRecording = (state, phase, mode) => ({
  ...state,
  errorText: '',
  phase,
  mode,
  shows: state.shows + 1,
});

// True when the event starts a recording (dictation or command).
export function startsRecording(event) {
  if (event?.kind !== 'state') return false;
  const name = decodeStateName(event.payload);
  return name === 'recording' || name === 'recording_command';
}

export function applyPipelineEvent(state, event) {
  const { kind, payload } = event ?? {};
  switch (kind) {
    case 'state':
      switch (decodeStateName(payload)) {
        case 'recording':
          return startRecording(state, 'recording', 'dictation');
        case 'recording_command':
          return startRecording(state, 'command', 'command');
        case 'processing':
          return { ...state, phase: 'processing' };
        default:
          return state;
      }
    case 'transcript':
      return { ...state, phase: 'success' };
    case 'info':
      return { ...state, phase: 'info' };
    case 'error':
      return { ...state, phase: 'error', errorText: String(payload ?? '') };
    default:
      return state;
  }
}

export const setTranslate = (state, on) => ({ ...state, translate: Boolean(on) });

// A bar's height in px: 4 at silence (or no number), 28 at full level.
export function barHeight(level) {
  const value = typeof level === 'number' && Number.isFinite(level) ? Math.min(Math.max(level, 0), 1) : 0;
  return BAR_MIN_PX + value * BAR_RANGE_PX;
}

export const showsBars = (phase) => phase === 'recording' || phase === 'command';

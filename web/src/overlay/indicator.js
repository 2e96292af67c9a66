// What the recording indicator shows, as a pure state and the rules that change it.
import { decodeStateName } from '../shared/pipeline.js';

export const LEVEL_BARS = 24;
export const BAR_MIN_PX = 4;
export const BAR_RANGE_PX = 24;

export function initialIndicator() {
  return {
    phase: 'recording',
    mode: 'dictation',
    errorText: '',
    levels: new Array(LEVEL_BARS).fill(0),
    translate: false,
    // Counts the recordings begun, so the pill can play its entry for each.
    shows: 0,
  };
}

const startRecording = (state, phase, mode) => ({
  ...state,
  levels: new Array(LEVEL_BARS).fill(0),
  errorText: '',
  phase,
  mode,
  shows: state.shows + 1,
});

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

// Drops the oldest level and appends the newest (rightmost bar).
export function pushLevel(state, level) {
  return { ...state, levels: [...state.levels.slice(1), level] };
}

export const setTranslate = (state, on) => ({ ...state, translate: Boolean(on) });

// A bar's height in px: 4 at silence (or no number), 28 at full level.
export function barHeight(level) {
  const value = typeof level === 'number' && Number.isFinite(level) ? Math.min(Math.max(level, 0), 1) : 0;
  return BAR_MIN_PX + value * BAR_RANGE_PX;
}

export const showsBars = (phase) => phase === 'recording' || phase === 'command';

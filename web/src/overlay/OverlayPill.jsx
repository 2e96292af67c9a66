import { useEffect, useReducer } from 'preact/hooks';
import { listenEvent, onPipelineEvent, onTranslateMode } from '../shared/api.js';
import { applyPipelineEvent, barHeight, initialIndicator, pushLevel, setTranslate, showsBars } from './indicator.js';

function reduce(state, action) {
  switch (action.type) {
    case 'pipeline':
      return applyPipelineEvent(state, action.event);
    case 'level':
      return pushLevel(state, action.level);
    case 'translate':
      return setTranslate(state, action.on);
    default:
      return state;
  }
}

export function OverlayPill() {
  const [state, dispatch] = useReducer(reduce, undefined, initialIndicator);

  useEffect(() => {
    const unsubscribe = [
      onPipelineEvent((event) => dispatch({ type: 'pipeline', event })),
      listenEvent('audio-level', (level) => dispatch({ type: 'level', level })),
      onTranslateMode((on) => dispatch({ type: 'translate', on })),
    ];
    return () => unsubscribe.forEach((off) => off());
  }, []);

  const { phase, mode, errorText, levels, translate, shows } = state;
  let body;
  if (showsBars(phase)) {
    body = (
      <div class="bars">
        {levels.map((level, index) => (
          <span key={index} class="bar" style={{ height: `${barHeight(level)}px` }} />
        ))}
      </div>
    );
  } else if (phase === 'error') {
    body = (
      <span class="error-text">
        {errorText}
      </span>
    );
  } else {
    body = <span class="dot" />;
  }

  return (
    <div class="pill" key={shows} data-phase={phase} data-mode={mode}>
      {translate && <span class="chip">EN</span>}
      {body}
    </div>
  );
}

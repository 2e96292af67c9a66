import { useEffect, useReducer, useState } from 'preact/hooks';
import { listenEvent, onPipelineEvent, onTranslateMode, UI_API } from '../shared/api.js';
import { applyPipelineEvent, initialIndicator, setTranslate, showsBars, startsRecording } from './indicator.js';
import { LevelBars } from './LevelBars.jsx';
import { LevelMeter } from './meter.js';

function reduce(state, action) {
  switch (action.type) {
    case 'pipeline':
      return applyPipelineEvent(state, action.event);
    case 'translate':
      return setTranslate(state, action.on);
    default:
      return state;
  }
}

export function OverlayPill() {
  const [state, dispatch] = useReducer(reduce, undefined, initialIndicator);
  // Levels go straight to the meter, never through a render: about 30 a second while recording.
  const [meter] = useState(() => new LevelMeter(performance.now()));

  useEffect(() => {
    let heardMode = false;
    const unsubscribe = [
      onPipelineEvent((event) => {
        if (startsRecording(event)) meter.reset(performance.now());
        dispatch({ type: 'pipeline', event });
      }),
      listenEvent('audio-level', (level) => meter.push(level, performance.now())),
      onTranslateMode((on) => {
        heardMode = true;
        dispatch({ type: 'translate', on });
      }),
    ];
    // The page starts afresh whenever its web process is replaced, while the mode may be on:
    // it asks once. An event that came meanwhile is newer than the answer and stands.
    UI_API.getTranslateMode().then(
      (on) => heardMode || dispatch({ type: 'translate', on }),
      () => {},
    );
    return () => unsubscribe.forEach((off) => off());
  }, [meter]);

  const { phase, mode, errorText, translate, shows } = state;
  let body;
  if (showsBars(phase)) {
    body = <LevelBars meter={meter} mode={mode} />;
  } else if (phase === 'error') {
    body = <span class="error-text">{errorText}</span>;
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

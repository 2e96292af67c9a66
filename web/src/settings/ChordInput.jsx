import { useLayoutEffect, useRef } from 'preact/hooks';
import { keyCodeToName } from './keys.js';

// Shows a chord and captures a new one. While capturing, every key of the window is taken
// before anything else sees it; the chord is committed when its last key is released, which is
// what allows chords of modifiers alone.
export function ChordInput({ value, capturing, onToggle, onChord }) {
  const held = useRef(new Set());
  const seen = useRef(new Set());

  // A layout effect, so the keys are taken exactly while the button says so.
  useLayoutEffect(() => {
    if (!capturing) return undefined;
    const keyDown = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const name = keyCodeToName(event.code);
      if (!name) return;
      held.current.add(name);
      seen.current.add(name);
    };
    const keyUp = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const name = keyCodeToName(event.code);
      if (!name) return;
      held.current.delete(name);
      if (held.current.size === 0 && seen.current.size > 0) {
        const chord = [...seen.current].join('+');
        seen.current.clear();
        onChord(chord);
      }
    };
    window.addEventListener('keydown', keyDown, true);
    window.addEventListener('keyup', keyUp, true);
    return () => {
      window.removeEventListener('keydown', keyDown, true);
      window.removeEventListener('keyup', keyUp, true);
    };
  }, [capturing, onChord]);

  const toggle = () => {
    held.current.clear();
    seen.current.clear();
    onToggle();
  };

  return (
    <div class="chord-input">
      <code class="chord">{value || 'unset'}</code>
      <button type="button" class={capturing ? 'capturing' : undefined} onClick={toggle}>
        {capturing ? 'Press keys… (release to set)' : 'Change'}
      </button>
    </div>
  );
}

// The building blocks every settings page is made of.
import { useEffect, useId, useRef } from 'preact/hooks';

export function Page({ title, description, children }) {
  return (
    <section class="page">
      <h1>{title}</h1>
      <p class="description">{description}</p>
      {children}
    </section>
  );
}

export const Card = ({ children, class: extra }) => <div class={extra ? `card ${extra}` : 'card'}>{children}</div>;

export const SubHeading = ({ children }) => <h2 class="subheading">{children}</h2>;

export const Hint = ({ children, class: extra }) => <p class={extra ? `hint ${extra}` : 'hint'}>{children}</p>;

// kind: "ok", "warning", "error" or "info".
export const Callout = ({ kind, children }) => <div class={`callout callout-${kind}`}>{children}</div>;

export function Row({ title, hint, children, disabled }) {
  return (
    <div class={disabled ? 'row disabled' : 'row'}>
      <div class="row-main">
        {title !== undefined && <div class="row-title">{title}</div>}
        {hint && <Hint>{hint}</Hint>}
      </div>
      {children !== undefined && <div class="row-actions">{children}</div>}
    </div>
  );
}

// One option of a radio group (or a checkbox) as a whole clickable row; the title alone names
// the control and the hint describes it.
export function RadioRow({ name, title, hint, checked, disabled, onChoose, type = 'radio' }) {
  const id = useId();
  return (
    <label class={disabled ? 'row radio-row disabled' : 'row radio-row'}>
      <input
        type={type}
        name={name}
        checked={checked}
        disabled={disabled}
        aria-labelledby={`${id}-title`}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(event) => onChoose(event.currentTarget.checked)}
      />
      <div class="row-main">
        <div class="row-title" id={`${id}-title`}>
          {title}
        </div>
        {hint && (
          <p class="hint" id={`${id}-hint`}>
            {hint}
          </p>
        )}
      </div>
    </label>
  );
}

// The app's own message box: a modal question over the page with a cancel and a confirm button.
// Escape or a click beside the box cancels; the cancel button has the focus, so Enter does not
// confirm by accident.
export function ConfirmDialog({ title, message, confirmText, onConfirm, onCancel }) {
  const cancelRef = useRef(null);
  const id = useId();
  useEffect(() => {
    cancelRef.current?.focus();
    const onKey = (event) => {
      if (event.key === 'Escape') onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && onCancel()}>
      <div
        class="modal"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-message`}
      >
        <h2 class="modal-title" id={`${id}-title`}>
          {title}
        </h2>
        <p class="modal-message" id={`${id}-message`}>
          {message}
        </p>
        <div class="modal-buttons">
          <button type="button" ref={cancelRef} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="danger" onClick={onConfirm}>
            {confirmText}
          </button>
        </div>
      </div>
    </div>
  );
}

// A ref that is true while the component is mounted, so late replies can be dropped.
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

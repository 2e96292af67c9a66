// The building blocks every settings page is made of.
import { useEffect, useRef } from 'preact/hooks';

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

// One option of a radio group as a whole clickable row.
export function RadioRow({ name, title, hint, checked, disabled, onChoose }) {
  return (
    <label class={disabled ? 'row radio-row disabled' : 'row radio-row'}>
      <input type="radio" name={name} checked={checked} disabled={disabled} onChange={() => onChoose()} />
      <div class="row-main">
        <div class="row-title">{title}</div>
        {hint && <Hint>{hint}</Hint>}
      </div>
    </label>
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

import { useState } from 'preact/hooks';
import { useFrame } from '../frame.js';
import { Card, Page, Row } from '../ui.jsx';

export function SnippetsPage() {
  const { settings, update } = useFrame();
  const [trigger, setTrigger] = useState('');
  const [text, setText] = useState('');

  const add = () => {
    if (!trigger.trim() || !text.trim()) return;
    update({ snippets: [...settings.snippets, { trigger, text }] });
    setTrigger('');
    setText('');
  };

  return (
    <Page
      title="Snippets"
      description="Say a trigger phrase to insert canned text. Example: saying “my email” inserts your full signature."
    >
      {settings.snippets.length > 0 && (
        <Card>
          {settings.snippets.map((snippet, index) => (
            <Row
              key={index}
              title={
                <>
                  <b>“{snippet.trigger}”</b>
                  <div class="snippet-text">{snippet.text}</div>
                </>
              }
            >
              <button
                type="button"
                class="danger"
                onClick={() => update({ snippets: settings.snippets.filter((_, i) => i !== index) })}
              >
                Remove
              </button>
            </Row>
          ))}
        </Card>
      )}
      <div class="snippet-form">
        <input
          type="text"
          placeholder="Spoken trigger (e.g. my email)"
          value={trigger}
          onInput={(event) => setTrigger(event.currentTarget.value)}
        />
        <textarea
          rows={4}
          placeholder="Text to insert"
          value={text}
          onInput={(event) => setText(event.currentTarget.value)}
        />
        <button type="button" class="primary" onClick={add}>
          Add snippet
        </button>
      </div>
    </Page>
  );
}

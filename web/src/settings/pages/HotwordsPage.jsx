import { useCallback, useEffect, useState } from 'preact/hooks';
import { UI_API } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { Callout, Card, Page, Row, useMounted } from '../ui.jsx';

const quoted = (text) => `“${text}”`;

export function HotwordsPage() {
  const { settings, update, toastFailure } = useFrame();
  const mounted = useMounted();
  const [suggestions, setSuggestions] = useState([]);
  const [heardAs, setHeardAs] = useState('');
  const [shouldBe, setShouldBe] = useState('');

  const fetchSuggestions = useCallback(() => {
    UI_API.getHotwordSuggestions().then(
      (list) => mounted.current && setSuggestions(list ?? []),
      (error) => console.error('get_hotword_suggestions failed:', error),
    );
  }, [mounted]);

  useEffect(fetchSuggestions, [fetchSuggestions]);

  // Appends the pair as typed; a blank side adds nothing.
  const addHotword = (from, to) => {
    if (!from.trim() || !to.trim()) return;
    update({ hotwords: [...settings.hotwords, { from, to }] });
    setHeardAs('');
    setShouldBe('');
  };

  const dismiss = (from, to) => {
    UI_API.dismissHotwordSuggestion(from, to).then(fetchSuggestions, toastFailure);
  };

  return (
    <Page
      title="Hotwords"
      description={
        <>
          Teach the app your personal names, brand names, and technical terms so they land spelled correctly. Matches
          are corrected after transcription <em>and</em> fed to the speech model to bias its spelling.
        </>
      }
    >
      {suggestions.length > 0 && (
        <Callout kind="info">
          <b>Suggested from your corrections:</b>
          {suggestions.map(({ from, to }) => (
            <div class="suggestion" key={`${from}\u0000${to}`}>
              <span>
                {quoted(from)} → {quoted(to)}
              </span>
              <span class="row-actions">
                <button
                  type="button"
                  onClick={() => {
                    addHotword(from, to);
                    dismiss(from, to);
                  }}
                >
                  Add
                </button>
                <button type="button" onClick={() => dismiss(from, to)}>
                  Dismiss
                </button>
              </span>
            </div>
          ))}
        </Callout>
      )}
      <Card>
        {settings.hotwords.map(({ from, to }, index) => (
          <Row
            key={index}
            title={
              <>
                {quoted(from)} → <b>{to}</b>
              </>
            }
          >
            <button
              type="button"
              class="danger"
              onClick={() => update({ hotwords: settings.hotwords.filter((_, i) => i !== index) })}
            >
              Remove
            </button>
          </Row>
        ))}
        <form
          class="row add-row"
          onSubmit={(event) => {
            event.preventDefault();
            addHotword(heardAs, shouldBe);
          }}
        >
          <input
            type="text"
            placeholder="heard as… (e.g. post gress)"
            value={heardAs}
            onInput={(event) => setHeardAs(event.currentTarget.value)}
          />
          <input
            type="text"
            placeholder="should be… (e.g. Postgres)"
            value={shouldBe}
            onInput={(event) => setShouldBe(event.currentTarget.value)}
          />
          <button type="submit" class="primary">
            Add
          </button>
        </form>
      </Card>
    </Page>
  );
}

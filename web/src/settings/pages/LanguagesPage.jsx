import { useEffect, useState } from 'preact/hooks';
import { UI_API, onTranslateMode } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { useModels } from '../models.jsx';
import { Card, Hint, Page, RadioRow, Row, SubHeading, useMounted } from '../ui.jsx';

// The options of a per-language model list: the downloaded Whisper ids, plus the current choice
// when it is not among them, so the list never shows another model than the one in force.
function modelOptions(downloadedIds, current) {
  return current && !downloadedIds.includes(current) ? [current, ...downloadedIds] : downloadedIds;
}

export function LanguagesPage() {
  const { settings, update } = useFrame();
  const models = useModels();
  const mounted = useMounted();
  const [languages, setLanguages] = useState([]);
  const [translate, setTranslate] = useState(false);
  const [newLanguage, setNewLanguage] = useState('');

  useEffect(() => {
    UI_API.listLanguages().then(
      (rows) => mounted.current && setLanguages(rows),
      (error) => console.error('list_languages failed:', error),
    );
    UI_API.getTranslateMode().then(
      (on) => mounted.current && setTranslate(Boolean(on)),
      (error) => console.error('get_translate_mode failed:', error),
    );
    return onTranslateMode((on) => setTranslate(Boolean(on)));
  }, [mounted]);

  const parakeet = settings.engine === 'parakeet_en';
  const perLanguage = settings.per_language_model ?? {};
  const downloadedWhisper = models.rows.filter((row) => row.kind === 'whisper' && row.downloaded).map((row) => row.id);
  const labelOf = (code) => languages.find((row) => row.code === code)?.label ?? code;
  const addable = languages.filter((row) => row.code !== 'auto' && !(row.code in perLanguage));

  const setModelFor = (code, model) => {
    const { [code]: _previous, ...others } = perLanguage;
    update({ per_language_model: model ? { ...perLanguage, [code]: model } : others });
  };

  const switchTranslate = (on) => {
    setTranslate(on);
    UI_API.setTranslateMode(on).catch((error) => console.error('set_translate_mode failed:', error));
  };

  return (
    <Page title="Languages" description="Choose which languages the speech engine should recognize.">
      <Card>
        {languages.map((row) => (
          <RadioRow
            key={row.code}
            name="language"
            title={<b>{row.label}</b>}
            checked={settings.language === row.code}
            disabled={parakeet && row.code !== 'en'}
            onChoose={() => update({ language: row.code })}
          />
        ))}
      </Card>
      {parakeet && (
        <Hint>
          Parakeet is English-only — switch engine to Whisper in Engines &amp; Models to dictate in other languages.
        </Hint>
      )}

      <SubHeading>Translation</SubHeading>
      <Card>
        <RadioRow
          type="checkbox"
          title="Translate to English"
          hint="Session-only: dictation in any supported language lands as English. Resets on relaunch."
          checked={translate}
          onChoose={switchTranslate}
        />
      </Card>

      <SubHeading>Per-language default model</SubHeading>
      <Hint>
        Optional: use a different Whisper size for specific languages (e.g. a faster model for English, the most accurate
        for another language).
      </Hint>
      <Card>
        {Object.entries(perLanguage).map(([code, model]) => (
          <Row key={code} title={<b>{labelOf(code)}</b>}>
            <select
              aria-label={`Model for ${labelOf(code)}`}
              value={model}
              onChange={(event) => setModelFor(code, event.currentTarget.value)}
            >
              <option value="">{`App default (${settings.whisper_model})`}</option>
              {modelOptions(downloadedWhisper, model).map((id) => (
                <option key={id} value={id}>
                  {id}
                </option>
              ))}
            </select>
          </Row>
        ))}
        <div class="row add-row">
          <select aria-label="Add language" value={newLanguage} onChange={(event) => setNewLanguage(event.currentTarget.value)}>
            <option value="">Add a language…</option>
            {addable.map((row) => (
              <option key={row.code} value={row.code}>
                {row.label}
              </option>
            ))}
          </select>
          <select
            aria-label="Model size"
            value=""
            disabled={!newLanguage}
            onChange={(event) => {
              const model = event.currentTarget.value;
              if (!model || !newLanguage) return;
              setModelFor(newLanguage, model);
              setNewLanguage('');
            }}
          >
            <option value="">Pick a size…</option>
            {downloadedWhisper.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        </div>
      </Card>
    </Page>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { listenEvent } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { ModelRow, useModels } from '../models.jsx';
import { Callout, Card, Hint, Page, RadioRow, SubHeading } from '../ui.jsx';

export function EnginesPage() {
  const { settings, update, toastFailure } = useFrame();
  const models = useModels();
  const [loaded, setLoaded] = useState(null);

  useEffect(() => listenEvent('asr-ready', (payload) => setLoaded(String(payload))), []);

  const whisperRows = models.rows.filter((row) => row.kind === 'whisper');
  const parakeetRows = models.rows.filter((row) => row.kind === 'parakeet');
  const parakeetAvailable = parakeetRows.length > 0;

  return (
    <Page title="Engines & Models" description="Pick the speech engine and manage its downloaded models.">
      {loaded !== null && <Callout kind="ok">Active model loaded: {loaded}</Callout>}
      <SubHeading>Speech engine</SubHeading>
      <Card>
        <RadioRow
          name="engine"
          title="Whisper (default)"
          hint="Multilingual — dictate in any language on the Languages page."
          checked={settings.engine === 'whisper'}
          onChoose={() => update({ engine: 'whisper' })}
        />
        <RadioRow
          name="engine"
          title="Parakeet English-fast"
          hint={parakeetAvailable ? 'English only, fastest. © NVIDIA (CC-BY-4.0).' : 'Not included in this build.'}
          checked={settings.engine === 'parakeet_en'}
          disabled={!parakeetAvailable}
          onChoose={() => update({ engine: 'parakeet_en' })}
        />
      </Card>
      <SubHeading>Whisper model size</SubHeading>
      <Hint>Bigger = more accurate, slower. Switching takes effect immediately — no restart.</Hint>
      {whisperRows.length > 0 && (
        <Card>
          {whisperRows.map((row) => (
            <ModelRow
              key={row.id}
              row={row}
              models={models}
              active={settings.whisper_model === row.id}
              onUse={() => update({ whisper_model: row.id })}
              onDeleteFailed={toastFailure}
            />
          ))}
        </Card>
      )}
      {parakeetAvailable && (
        <>
          <SubHeading>Parakeet (English-fast)</SubHeading>
          <Card>
            {parakeetRows.map((row) => (
              <ModelRow
                key={row.id}
                row={row}
                models={models}
                active={settings.engine === 'parakeet_en'}
                onDeleteFailed={toastFailure}
              />
            ))}
          </Card>
        </>
      )}
    </Page>
  );
}

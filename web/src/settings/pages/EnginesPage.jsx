import { useEffect, useState } from 'preact/hooks';
import { UI_API, listenEvent } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { ModelRow, useModels } from '../models.jsx';
import { CPU_SPEED_TEXT, speechModelCallout, speechModelProblem } from '../speech-model.js';
import { Callout, Card, Hint, Page, RadioRow, SubHeading, useMounted } from '../ui.jsx';

// What must happen before the first dictation: the speech model to download (or download again),
// and on a machine without a GPU back end which models dictate in about real time.
function SpeechModelCallout({ problem, caps }) {
  return (
    <Callout kind="warning">
      <p>
        <b>{speechModelCallout(problem)}</b>
      </p>
      {caps?.gpu_backend === false && <p>{CPU_SPEED_TEXT}</p>}
    </Callout>
  );
}

export function EnginesPage() {
  const { settings, update, toastFailure } = useFrame();
  const models = useModels();
  const mounted = useMounted();
  const [loaded, setLoaded] = useState(null);
  const [caps, setCaps] = useState(null);

  useEffect(() => listenEvent('asr-ready', (payload) => setLoaded(String(payload))), []);
  useEffect(() => {
    UI_API.getCapabilities().then(
      (reply) => mounted.current && setCaps(reply),
      (error) => console.error('get_capabilities failed:', error),
    );
  }, [mounted]);

  const problem = speechModelProblem(settings, models.rows);

  const whisperRows = models.rows.filter((row) => row.kind === 'whisper');
  const parakeetRows = models.rows.filter((row) => row.kind === 'parakeet');
  const parakeetAvailable = parakeetRows.length > 0;

  return (
    <Page title="Engines & Models" description="Pick the speech engine and manage its downloaded models.">
      {loaded !== null && <Callout kind="ok">Active model loaded: {loaded}</Callout>}
      {problem && <SpeechModelCallout problem={problem} caps={caps} />}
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

import { useEffect, useState } from 'preact/hooks';
import { UI_API } from '../../shared/api.js';
import { machineText, tierText } from '../capability-text.js';
import { useFrame } from '../frame.js';
import { ModelRow, useModels } from '../models.jsx';
import { Callout, Card, Page, RadioRow, SubHeading, useMounted } from '../ui.jsx';

const CLEANUP_MODES = [
  {
    value: 'auto',
    title: 'AI cleanup (recommended)',
    hint: 'Local AI removes fillers, fixes punctuation, applies self-corrections. Falls back to rules automatically if the model is slow or unavailable — dictation never blocks.',
  },
  {
    value: 'rules_only',
    title: 'Rules only',
    hint: 'Deterministic punctuation/capitalization/filler removal. No AI model used.',
  },
  { value: 'off', title: 'Off', hint: 'Insert the raw transcript.' },
];

const CODE_MODES = [
  {
    value: 'auto',
    title: 'Auto (recommended)',
    hint: 'Enables code formatting when a known editor (VS Code, Cursor, Xcode, JetBrains) is focused.',
  },
  { value: 'on', title: 'Always on', hint: 'Everything is formatted as code.' },
  { value: 'off', title: 'Off' },
];

export function CleanupPage() {
  const { settings, update, toastFailure } = useFrame();
  const models = useModels();
  const mounted = useMounted();
  const [caps, setCaps] = useState(null);

  useEffect(() => {
    UI_API.getCapabilities().then(
      (reply) => mounted.current && setCaps(reply),
      (error) => console.error('get_capabilities failed:', error),
    );
  }, [mounted]);

  // The language model is reloaded once the save has answered, whether it succeeded or not.
  const chooseModel = async (id) => {
    await update({ llm_model: id });
    UI_API.reloadAi().catch(toastFailure);
  };

  const llmRows = models.rows.filter((row) => row.kind === 'llm');

  return (
    <Page title="AI & Cleanup" description="Control how transcripts are cleaned up before they are typed.">
      {caps && (
        <Callout kind="info">
          {machineText(caps)} → <b>{tierText(caps.tier)}</b>
        </Callout>
      )}
      <SubHeading>Cleanup mode</SubHeading>
      <Card>
        {CLEANUP_MODES.map(({ value, title, hint }) => (
          <RadioRow
            key={value}
            name="cleanup"
            title={title}
            hint={hint}
            checked={settings.cleanup === value}
            onChoose={() => update({ cleanup: value })}
          />
        ))}
      </Card>
      <SubHeading>Code dictation mode</SubHeading>
      <Card>
        {CODE_MODES.map(({ value, title, hint }) => (
          <RadioRow
            key={value}
            name="code_mode"
            title={title}
            hint={hint}
            checked={settings.code_mode === value}
            onChoose={() => update({ code_mode: value })}
          />
        ))}
      </Card>
      <SubHeading>Cleanup model</SubHeading>
      {llmRows.length > 0 && (
        <Card>
          {llmRows.map((row) => (
            <ModelRow
              key={row.id}
              row={row}
              models={models}
              active={settings.llm_model === row.id}
              onUse={() => chooseModel(row.id)}
              onDeleteFailed={toastFailure}
            />
          ))}
        </Card>
      )}
    </Page>
  );
}

import { useCallback, useState } from 'preact/hooks';
import { ChordInput } from '../ChordInput.jsx';
import { useFrame } from '../frame.js';
import { RIGHT_ALT_KEY } from '../linux-texts.js';
import { Card, Page, Row } from '../ui.jsx';

const HOTKEY_ROWS = [
  { setting: 'ptt_hotkey', title: 'Push-to-talk', hint: 'Hold to record, release to transcribe & insert.' },
  {
    setting: 'toggle_hotkey',
    title: 'Hands-free toggle',
    hint: 'Press to start; stops automatically when you stop speaking (or press again).',
  },
  {
    setting: 'command_hotkey',
    title: 'Command mode',
    hint: 'Select text in any app, hold this and speak an instruction ("make this concise", "translate to Tagalog") to rewrite it in place.',
  },
];

export function HotkeysPage() {
  const { settings, update } = useFrame();
  // Only one row captures at a time.
  const [capturing, setCapturing] = useState(null);

  const commit = useCallback(
    (setting, chord) => {
      setCapturing(null);
      update({ [setting]: chord });
    },
    [update],
  );

  return (
    <Page
      title="Hotkeys"
      description={
        <>
          Modifier-only chords (like just <code>{RIGHT_ALT_KEY}</code>) are supported. Click Change, press the keys,
          release to set.
        </>
      }
    >
      <Card>
        {HOTKEY_ROWS.map(({ setting, title, hint }) => (
          <Row key={setting} title={title} hint={hint}>
            <ChordInput
              value={settings[setting]}
              capturing={capturing === setting}
              onToggle={() => setCapturing((current) => (current === setting ? null : setting))}
              onChord={(chord) => commit(setting, chord)}
            />
          </Row>
        ))}
      </Card>
    </Page>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { UI_API } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { INPUT_MONITORING_HOW, PERMISSIONS_NOTE, RIGHT_ALT_KEY } from '../linux-texts.js';
import { Callout, Card, Hint, Page, Row, SubHeading, useMounted } from '../ui.jsx';

const PERMISSIONS_POLL_MS = 2000;

const PERMISSION_ROWS = [
  {
    key: 'microphone',
    title: 'Microphone',
    explanation: 'Captures your voice for local transcription. Audio never leaves this machine.',
  },
  {
    key: 'accessibility',
    title: 'Accessibility',
    explanation: "Lets Corvane type the transcribed text into the app you're using (paste/keystrokes).",
  },
  {
    key: 'input_monitoring',
    title: 'Input Monitoring',
    explanation: `Lets Corvane see your global hotkey (e.g. ${RIGHT_ALT_KEY}) even when it's in the background. ${INPUT_MONITORING_HOW}`,
  },
];

const BADGES = {
  granted: { text: 'Granted', tone: 'ok' },
  denied: { text: 'Not granted', tone: 'danger' },
  not_determined: { text: 'Not asked yet', tone: 'neutral' },
  not_required: { text: 'Not needed on this OS', tone: 'neutral' },
};

// The desktop's reason reads as a sentence of its own in the row.
const asSentence = (text) => {
  const trimmed = text.trim();
  const capitalised = trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capitalised) ? capitalised : `${capitalised}.`;
};

function Badge({ state }) {
  const badge = BADGES[state] ?? { text: String(state), tone: 'neutral' };
  return <span class={`badge badge-${badge.tone}`}>{badge.text}</span>;
}

export function PermissionsPage() {
  const { settings, update, permissions, refreshPermissions, toastFailure } = useFrame();
  const mounted = useMounted();
  const [devices, setDevices] = useState([]);

  // Asks again 2 s after every draw; each reply draws the frame again, which restarts the wait.
  useEffect(() => {
    const timer = setTimeout(() => refreshPermissions().catch(toastFailure), PERMISSIONS_POLL_MS);
    return () => clearTimeout(timer);
  });

  // The device list follows the same pace: asked on opening and on every permission reply.
  useEffect(() => {
    UI_API.listInputDevices().then(
      (names) => mounted.current && setDevices(names ?? []),
      (error) => console.error('list_input_devices failed:', error),
    );
  }, [permissions, mounted]);

  const grant = (which) => {
    UI_API.requestPermission(which)
      .then(() => refreshPermissions())
      .catch(toastFailure);
  };

  const deviceOptions =
    settings.input_device && !devices.includes(settings.input_device) ? [settings.input_device, ...devices] : devices;

  return (
    <Page
      title="Permissions"
      description="Corvane needs a few system permissions to record your voice, type for you, and hear your hotkey."
    >
      {permissions && (
        <>
          {permissions.ready ? (
            <Callout kind="ok">All set — Corvane can dictate anywhere.</Callout>
          ) : (
            <Callout kind="warning">Dictation is disabled until the permissions below are granted.</Callout>
          )}
          <Card>
            {PERMISSION_ROWS.map(({ key, title, explanation }) => {
              const state = permissions[key];
              // Why the desktop refused, when it said: what the user can act on, in place of what the permission is for.
              // Such a refusal has nothing to grant (there is no settings pane that changes it), so no button offers to.
              const reason = permissions.details?.[key];
              return (
                <Row
                  key={key}
                  title={
                    <>
                      <b>{title}</b> <Badge state={state} />
                    </>
                  }
                  hint={reason ? asSentence(reason) : explanation}
                >
                  {state !== 'granted' && state !== 'not_required' && !reason ? (
                    <button type="button" onClick={() => grant(key)}>
                      Grant…
                    </button>
                  ) : undefined}
                </Row>
              );
            })}
          </Card>
          <SubHeading>Microphone device</SubHeading>
          <Card>
            <Row
              title="Input device"
              hint="Bluetooth headsets (AirPods in their case) and virtual devices can deliver silence. If dictation reports silence, pick your built-in microphone here."
            >
              <select
                aria-label="Input device"
                value={settings.input_device}
                onChange={(event) => update({ input_device: event.currentTarget.value })}
              >
                <option value="">System default</option>
                {deviceOptions.map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
            </Row>
          </Card>
          <Hint>{PERMISSIONS_NOTE}</Hint>
        </>
      )}
    </Page>
  );
}

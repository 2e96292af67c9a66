import { useCallback, useEffect, useState } from 'preact/hooks';
import { UI_API } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import {
  INPUT_DEVICE_HINT,
  INPUT_MONITORING_HOW,
  PERMISSIONS_DESCRIPTION,
  PERMISSIONS_NOTE,
  RIGHT_ALT_KEY,
} from '../linux-texts.js';
import { useModels } from '../models.jsx';
import { speechModelProblem } from '../speech-model.js';
import { Callout, Card, Hint, Page, Row, SubHeading, useMounted } from '../ui.jsx';

export const PERMISSIONS_POLL_MS = 2000;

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
  not_required: { text: 'No permission needed', tone: 'neutral' },
};
// A denial the desktop explained is nothing a grant could change.
const UNAVAILABLE_BADGE = { text: 'Unavailable', tone: 'danger' };

// The desktop's reason reads as a sentence of its own in the row.
const asSentence = (text) => {
  const trimmed = text.trim();
  const capitalised = trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capitalised) ? capitalised : `${capitalised}.`;
};

function Badge({ state, explained }) {
  const badge = explained && state === 'denied' ? UNAVAILABLE_BADGE : (BADGES[state] ?? { text: String(state), tone: 'neutral' });
  return <span class={`badge badge-${badge.tone}`}>{badge.text}</span>;
}

const usable = (state) => state === 'granted' || state === 'not_required';

// Whether dictation can work, and if not, what stands in its way: the permissions still to
// grant, what the desktop said is missing, and a speech model that is not there or damaged.
function Readiness({ permissions, speech, showTab }) {
  const explained = PERMISSION_ROWS.filter(({ key }) => permissions.details?.[key]);
  const toGrant = PERMISSION_ROWS.filter(({ key }) => !usable(permissions[key]) && !permissions.details?.[key]);
  if (permissions.ready && !speech && explained.length === 0) {
    return <Callout kind="ok">All set — Corvane can dictate anywhere.</Callout>;
  }
  if (toGrant.length > 0 && explained.length === 0 && !speech) {
    return <Callout kind="warning">Dictation is disabled until the permissions below are granted.</Callout>;
  }
  return (
    <Callout kind="warning">
      <p>
        <b>Corvane cannot dictate yet:</b>
      </p>
      <ul>
        {explained.map(({ key, title }) => (
          <li key={key}>
            {title}: {permissions.details[key]}
          </li>
        ))}
        {toGrant.length > 0 && <li>{toGrant.map(({ title }) => title).join(', ')}: not granted yet (below).</li>}
        {speech && (
          <li>
            Speech model: {speech.row.display_name}{' '}
            {speech.problem === 'damaged' ? 'is damaged' : 'is not downloaded'} —{' '}
            <button type="button" class="link" onClick={() => showTab('Engines & Models')}>
              open Engines & Models
            </button>
          </li>
        )}
      </ul>
    </Callout>
  );
}

// True while the settings window is shown: a hidden window's page has nothing to keep fresh.
function usePageVisible() {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const onChange = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  }, []);
  return visible;
}

export function PermissionsPage() {
  const { settings, update, permissions, refreshPermissions, toastFailure, showTab } = useFrame();
  const mounted = useMounted();
  const models = useModels();
  const visible = usePageVisible();
  const [devices, setDevices] = useState([]);

  // While the window is shown, asks again 2 s after every draw (each reply draws the frame
  // again, which restarts the wait); at once when the window comes back. Nothing while hidden.
  useEffect(() => {
    if (!visible) return undefined;
    const timer = setTimeout(() => refreshPermissions().catch(toastFailure), PERMISSIONS_POLL_MS);
    return () => clearTimeout(timer);
  });
  useEffect(() => {
    if (visible) refreshPermissions().catch(toastFailure);
  }, [visible, refreshPermissions, toastFailure]);

  // Listing the devices wakes the audio library: on opening and on an explicit refresh only.
  const listDevices = useCallback(() => {
    UI_API.listInputDevices().then(
      (names) => mounted.current && setDevices(names ?? []),
      (error) => console.error('list_input_devices failed:', error),
    );
  }, [mounted]);
  useEffect(listDevices, [listDevices]);

  const refreshDevices = () => {
    listDevices();
    refreshPermissions().catch(toastFailure);
  };

  const grant = (which) => {
    UI_API.requestPermission(which)
      .then(() => refreshPermissions())
      .catch(toastFailure);
  };

  const deviceOptions =
    settings.input_device && !devices.includes(settings.input_device) ? [settings.input_device, ...devices] : devices;

  return (
    <Page title="Permissions" description={PERMISSIONS_DESCRIPTION}>
      {permissions && (
        <>
          {models.loaded && (
            <Readiness
              permissions={permissions}
              speech={speechModelProblem(settings, models.rows)}
              showTab={showTab}
            />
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
                      <b>{title}</b> <Badge state={state} explained={Boolean(reason)} />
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
            <Row title="Input device" hint={INPUT_DEVICE_HINT}>
              <button type="button" onClick={refreshDevices}>
                Refresh
              </button>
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

import { useEffect, useState } from 'preact/hooks';
import { UI_API, openUrl } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { SUPPORT_EMAIL_URL, THIS_MACHINE, WEBSITE_NAME, WEBSITE_URL } from '../linux-texts.js';
import { Card, Hint, Page, SubHeading, useMounted } from '../ui.jsx';

// The application icon: a keycap carrying a voice waveform on a rounded tile.
export function AppIcon({ size }) {
  const bars = [
    [196, 40],
    [226, 76],
    [256, 108],
    [286, 76],
    [316, 40],
  ];
  return (
    <svg class="app-icon" width={size} height={size} viewBox="0 0 512 512" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id="corvane-tile" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#6b76ee" />
          <stop offset="1" stop-color="#4550c8" />
        </linearGradient>
      </defs>
      <rect x="52" y="52" width="408" height="408" rx="92" fill="url(#corvane-tile)" />
      <rect x="136" y="164" width="240" height="204" rx="36" fill="#333da8" />
      <rect x="136" y="148" width="240" height="200" rx="36" fill="#ffffff" />
      {bars.map(([x, height]) => (
        <rect key={x} x={x - 9} y={248 - height / 2} width="18" height={height} rx="9" fill="#5560e0" />
      ))}
    </svg>
  );
}

const logFailure = (what) => (error) => console.error(`${what} failed:`, error);

export function AboutPage() {
  const { toastFailure } = useFrame();
  const mounted = useMounted();
  const [about, setAbout] = useState(null);

  useEffect(() => {
    UI_API.getAbout().then((reply) => mounted.current && setAbout(reply), logFailure('get_about'));
  }, [mounted]);

  return (
    <Page
      title="About Corvane"
      description="Corvane types what you say, anywhere — and your voice never leaves this machine. The only network traffic is model downloads and the crash reports you choose to send."
    >
      <Card>
        <div class="row hero">
          <AppIcon size={64} />
          <div>
            <div class="hero-name">Corvane</div>
            <Hint>Powered by local AI. Private by design.</Hint>
          </div>
        </div>
        {about && (
          <div class="row kv-list">
            <div class="kv">
              <span class="kv-key">Version</span>
              <code class="kv-value">{about.version}</code>
            </div>
            <div class="kv">
              <span class="kv-key">AI capability tier</span>
              <code class="kv-value">{about.tier}</code>
            </div>
          </div>
        )}
        <div class="row links">
          <button type="button" class="link" onClick={() => openUrl(WEBSITE_URL).catch(logFailure('open_url'))}>
            {WEBSITE_NAME}
          </button>
          <button type="button" class="link" onClick={() => openUrl(SUPPORT_EMAIL_URL).catch(logFailure('open_url'))}>
            Email support
          </button>
        </div>
        <div class="row links">
          <button
            type="button"
            class="link"
            onClick={() => UI_API.openLogsFolder().catch(toastFailure)}
          >
            Open logs folder
          </button>
        </div>
        <div class="row">
          <Hint>Corvane's log file and crash reports stay on {THIS_MACHINE}.</Hint>
        </div>
      </Card>
      <SubHeading>Acknowledgements</SubHeading>
      <Card class="credits">
        {(about?.credits ?? []).map((line, index) => (
          <Hint key={index}>{line}</Hint>
        ))}
      </Card>
    </Page>
  );
}

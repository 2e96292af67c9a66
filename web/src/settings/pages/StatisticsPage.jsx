import { useEffect, useState } from 'preact/hooks';
import { UI_API } from '../../shared/api.js';
import { useFrame } from '../frame.js';
import { barShare, timeSavedText, wordsText } from '../stats-text.js';
import { Card, Hint, Page, SubHeading, useMounted } from '../ui.jsx';

const STATS_POLL_MS = 5000;
const withSeparators = (n) => Number(n).toLocaleString();

function StatCard({ value, label, large }) {
  return (
    <div class={large ? 'card stat-card large' : 'card stat-card'}>
      <div class="stat-value">{value}</div>
      <div class="stat-label">{label}</div>
    </div>
  );
}

function WordBars({ entries }) {
  const all = entries.map(([, words]) => words);
  return (
    <Card>
      {entries.map(([name, words]) => (
        <div class="row bar-row" key={name}>
          <span class="bar-name">{name}</span>
          <span class="bar-track">
            <span class="bar-fill" style={{ width: `${barShare(words, all) * 100}%` }} />
          </span>
          <b class="bar-words">{wordsText(words, withSeparators)}</b>
        </div>
      ))}
    </Card>
  );
}

export function StatisticsPage() {
  const { toastFailure } = useFrame();
  const mounted = useMounted();
  const [stats, setStats] = useState(null);

  useEffect(() => {
    const accept = (reply) => mounted.current && setStats(reply);
    UI_API.getStats().then(accept, (error) => console.error('get_stats failed:', error));
    const timer = setInterval(() => UI_API.getStats().then(accept, toastFailure), STATS_POLL_MS);
    return () => clearInterval(timer);
  }, [mounted, toastFailure]);

  let body = null;
  if (stats && stats.total_dictations === 0) {
    body = (
      <Card>
        <Hint>No dictations yet — hold your push-to-talk key and speak!</Hint>
      </Card>
    );
  } else if (stats) {
    const byLanguage = Object.entries(stats.words_by_language ?? {}).sort((a, b) => b[1] - a[1]);
    const byEngine = Object.entries(stats.words_by_engine ?? {});
    body = (
      <>
        <StatCard large value={timeSavedText(stats.minutes_saved)} label="time saved vs typing" />
        <div class="stat-grid">
          <StatCard value={withSeparators(stats.total_words)} label="words dictated" />
          <StatCard value={String(Math.round(stats.avg_wpm))} label="average WPM" />
          <StatCard value={withSeparators(stats.total_dictations)} label="dictations" />
        </div>
        <SubHeading>By language</SubHeading>
        <WordBars entries={byLanguage} />
        <SubHeading>By engine</SubHeading>
        <WordBars entries={byEngine} />
      </>
    );
  }

  return (
    <Page title="Statistics" description="All statistics stay on this machine. Nothing is uploaded.">
      {body}
    </Page>
  );
}

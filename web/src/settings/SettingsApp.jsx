import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { UI_API, errorText, listenEvent, onPipelineEvent } from '../shared/api.js';
import { decodeStateName } from '../shared/pipeline.js';
import { FrameContext, SETTINGS_TABS, TOAST_MS } from './frame.js';
import { speechModelProblem } from './speech-model.js';
import { HotkeysPage } from './pages/HotkeysPage.jsx';
import { EnginesPage } from './pages/EnginesPage.jsx';
import { LanguagesPage } from './pages/LanguagesPage.jsx';
import { CleanupPage } from './pages/CleanupPage.jsx';
import { HotwordsPage } from './pages/HotwordsPage.jsx';
import { SnippetsPage } from './pages/SnippetsPage.jsx';
import { StatisticsPage } from './pages/StatisticsPage.jsx';
import { PermissionsPage } from './pages/PermissionsPage.jsx';
import { AboutPage } from './pages/AboutPage.jsx';

const PAGES = {
  Hotkeys: HotkeysPage,
  'Engines & Models': EnginesPage,
  Languages: LanguagesPage,
  'AI & Cleanup': CleanupPage,
  Hotwords: HotwordsPage,
  Snippets: SnippetsPage,
  Statistics: StatisticsPage,
  Permissions: PermissionsPage,
  About: AboutPage,
};

// The settings record as the backend holds it now, with this page's edit in every field but
// `paused`: the tray pauses dictation without telling the page, and a save must not undo that.
async function withBackendPaused(next) {
  try {
    const current = await UI_API.getSettings();
    if (current && typeof current.paused === 'boolean') return { ...next, paused: current.paused };
  } catch (error) {
    console.error('get_settings before saving failed:', error);
  }
  return next;
}

export function SettingsApp() {
  const [tab, setTab] = useState(SETTINGS_TABS[0]);
  const [settings, setSettingsCopy] = useState(null);
  const [permissions, setPermissions] = useState(null);
  const [toast, setToast] = useState(null);
  const [pipelineState, setPipelineState] = useState('idle');
  const settingsRef = useRef(null);
  const saveCount = useRef(0);
  // What the first replies say about the tab to open on: a missing permission opens Permissions,
  // else a speech model that is not there (or damaged) opens Engines & Models. Decided once.
  const opening = useRef({ decided: false, permissions: null, models: null });

  const decideOpeningTab = useCallback(() => {
    const known = opening.current;
    if (known.decided || !known.permissions) return;
    if (!known.permissions.ready) {
      known.decided = true;
      setTab('Permissions');
      return;
    }
    if (!known.models || !settingsRef.current) return;
    known.decided = true;
    if (speechModelProblem(settingsRef.current, known.models)) setTab('Engines & Models');
  }, []);

  const replaceCopy = useCallback((next) => {
    settingsRef.current = next;
    setSettingsCopy(next);
  }, []);

  // Each toast clears itself after 5 s; timers are never cancelled, so a replaced toast's timer
  // clears its successor early.
  const showToast = useCallback((kind, text) => {
    setToast({ kind, text });
    setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  // For commands whose failure nothing else handles: tell the user instead of crashing the page.
  const toastFailure = useCallback((error) => showToast('error', errorText(error)), [showToast]);

  const save = useCallback(
    async (next) => {
      saveCount.current += 1;
      replaceCopy(next);
      try {
        await UI_API.setSettings(await withBackendPaused(next));
      } catch (error) {
        showToast('error', errorText(error));
        // The change was not made: the controls show what is saved again, unless a later
        // save has replaced this one meanwhile.
        const savesBefore = saveCount.current;
        UI_API.getSettings().then(
          (saved) => saveCount.current === savesBefore && replaceCopy(saved),
          (readError) => console.error('get_settings after a failed save failed:', readError),
        );
      }
    },
    [replaceCopy, showToast],
  );

  const update = useCallback((changes) => save({ ...settingsRef.current, ...changes }), [save]);

  const refreshPermissions = useCallback(
    () =>
      UI_API.getPermissions().then((status) => {
        setPermissions(status);
        return status;
      }),
    [],
  );

  useEffect(() => {
    UI_API.getSettings().then(
      (copy) => {
        replaceCopy(copy);
        decideOpeningTab();
      },
      (error) => console.error('get_settings failed:', error),
    );
    refreshPermissions().then(
      (status) => {
        opening.current.permissions = status ?? { ready: false };
        decideOpeningTab();
      },
      (error) => console.error('get_permissions failed:', error),
    );
    UI_API.listModels().then(
      (rows) => {
        opening.current.models = Array.isArray(rows) ? rows : [];
        decideOpeningTab();
      },
      (error) => console.error('list_models failed:', error),
    );

    const unsubscribe = [
      onPipelineEvent(({ kind, payload }) => {
        if (kind === 'state') {
          const name = decodeStateName(payload);
          if (name !== null) setPipelineState(name);
        } else if (kind === 'error') showToast('error', payload);
        else if (kind === 'info') showToast('info', payload);
        else if (kind === 'transcript') showToast('ok', `Inserted: ${payload}`);
      }),
      listenEvent('settings-changed', () => {
        const savesBefore = saveCount.current;
        UI_API.getSettings().then(
          (fresh) => {
            // A save since the request was made is newer than this reply.
            if (saveCount.current === savesBefore) replaceCopy(fresh);
          },
          (error) => console.error('get_settings failed:', error),
        );
      }),
      listenEvent('asr-error', (payload) => showToast('error', String(payload))),
      listenEvent('llm-error', (payload) => showToast('error', `AI model: ${String(payload)}`)),
    ];
    return () => unsubscribe.forEach((off) => off());
  }, [replaceCopy, refreshPermissions, showToast, decideOpeningTab]);

  const frame = useMemo(
    () => ({ settings, save, update, showToast, toastFailure, permissions, refreshPermissions, showTab: setTab }),
    [settings, save, update, showToast, toastFailure, permissions, refreshPermissions],
  );

  if (!settings) return <div class="loading">Loading…</div>;

  const CurrentPage = PAGES[tab];
  return (
    <FrameContext.Provider value={frame}>
      <div class="app">
        <nav class="sidebar" aria-label="Settings">
          <div class="brand">
            <span class="state-dot" data-state={pipelineState} aria-label={`Dictation: ${pipelineState}`} role="img" />
            <span>Corvane</span>
          </div>
          {SETTINGS_TABS.map((title) => (
            <button
              key={title}
              type="button"
              class={title === tab ? 'tab active' : 'tab'}
              aria-current={title === tab ? 'page' : undefined}
              onClick={() => setTab(title)}
            >
              {title}
            </button>
          ))}
        </nav>
        <main class="content">
          <CurrentPage key={tab} />
        </main>
      </div>
      {toast && (
        <div class={`toast toast-${toast.kind}`} role="status">
          {toast.text}
        </div>
      )}
    </FrameContext.Provider>
  );
}

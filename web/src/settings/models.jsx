import { useCallback, useEffect, useState } from 'preact/hooks';
import { UI_API, errorText, formatBytes, listenEvent, onModelDownloadProgress } from '../shared/api.js';
import { useMounted } from './ui.jsx';

// The model list of a page: the rows of "list_models" and the download progress by model id.
export function useModels() {
  const [rows, setRows] = useState([]);
  const [progress, setProgress] = useState({});
  const mounted = useMounted();

  const refresh = useCallback(
    () =>
      UI_API.listModels().then(
        (list) => mounted.current && setRows(list),
        (error) => console.error('list_models failed:', error),
      ),
    [mounted],
  );

  const dropProgress = useCallback((id) => {
    setProgress((current) => {
      const { [id]: _dropped, ...rest } = current;
      return rest;
    });
  }, []);

  useEffect(() => {
    refresh();
    const offProgress = onModelDownloadProgress(({ id, downloaded, total }) => {
      setProgress((current) => ({ ...current, [id]: { done: downloaded, total } }));
    });
    const offChanged = listenEvent('models-changed', () => {
      setProgress({});
      refresh();
    });
    return () => {
      offProgress();
      offChanged();
    };
  }, [refresh]);

  return { rows, progress, refresh, dropProgress };
}

// One model: name, size and licence, and its download / use / delete actions.
// `models` is the page's useModels(); `onUse` is left out where the page offers no use action.
export function ModelRow({ row, models, active, onUse, onDeleteFailed }) {
  const entry = models.progress[row.id];
  const downloading = entry !== undefined && entry.done < entry.total;

  const download = async () => {
    try {
      await UI_API.downloadModel(row.id);
    } catch (error) {
      // The row goes back to its "Download" button before the alert holds the page.
      models.dropProgress(row.id);
      await Promise.resolve(); // lets the render queued above run first
      window.alert(errorText(error));
    }
  };

  const remove = () => {
    UI_API.deleteModel(row.id).then(() => models.refresh(), onDeleteFailed);
  };

  let actions;
  if (row.downloaded) {
    actions = (
      <>
        {onUse && !active && (
          <button type="button" onClick={onUse}>
            Use
          </button>
        )}
        <button type="button" class="danger" onClick={remove}>
          Delete
        </button>
      </>
    );
  } else if (entry !== undefined) {
    actions = <span class="hint percent">{Math.round((entry.done / Math.max(entry.total, 1)) * 100)}%</span>;
  } else {
    actions = (
      <button type="button" onClick={download}>
        Download
      </button>
    );
  }

  return (
    <div class="row model-row" data-model={row.id}>
      <div class="row-main">
        <div class="row-title">{row.display_name}</div>
        <div class="hint">
          {formatBytes(row.size_bytes)} · {row.license_note}
          {active ? ' · ACTIVE' : ''}
        </div>
        {downloading && <progress value={entry.done} max={entry.total} />}
      </div>
      <div class="row-actions">{actions}</div>
    </div>
  );
}

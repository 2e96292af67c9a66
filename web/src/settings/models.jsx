import { useCallback, useEffect, useState } from 'preact/hooks';
import { UI_API, errorText, formatBytes, listenEvent, onModelDownloadProgress } from '../shared/api.js';
import { modelStateText } from './speech-model.js';
import { ConfirmDialog, useMounted } from './ui.jsx';

// The model list of a page: the rows of "list_models", whether they have arrived, and the
// download progress by model id.
export function useModels() {
  const [rows, setRows] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const [progress, setProgress] = useState({});
  const mounted = useMounted();

  const refresh = useCallback(
    () =>
      UI_API.listModels().then(
        (list) => {
          if (!mounted.current) return;
          setRows(list);
          setLoaded(true);
        },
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

  return { rows, loaded, progress, refresh, dropProgress };
}

// What the message box says before a downloaded model is deleted.
export function deleteQuestion(row, selected) {
  const inUse = selected ? ' It is the model in use.' : '';
  return {
    title: `Delete ${row.display_name}?`,
    message: `Its file (${formatBytes(row.size_bytes)}) is removed from this machine; using it again means downloading it again.${inUse}`,
  };
}

// One model: name, size and licence, whether it is the selected one and usable, and its
// download / use / delete actions. `models` is the page's useModels(); `active` says the
// settings select it; `onUse` is left out where the page offers no use action.
export function ModelRow({ row, models, active, onUse, onDeleteFailed }) {
  const [confirming, setConfirming] = useState(false);
  const cancelDelete = useCallback(() => setConfirming(false), []);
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
    setConfirming(false);
    UI_API.deleteModel(row.id).then(() => models.refresh(), onDeleteFailed);
  };

  // A damaged file counts as present, so a plain download would keep it: it goes first.
  const downloadAgain = () => {
    UI_API.deleteModel(row.id).then(download, onDeleteFailed);
  };

  let actions;
  if (row.downloaded) {
    actions = (
      <>
        {row.damaged && (
          <button type="button" onClick={downloadAgain}>
            Download again
          </button>
        )}
        {onUse && !active && !row.damaged && (
          <button type="button" onClick={onUse}>
            Use
          </button>
        )}
        <button type="button" class="danger" onClick={() => setConfirming(true)}>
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
          {modelStateText({ selected: active, downloaded: row.downloaded, damaged: row.damaged })}
        </div>
        {row.downloaded && row.damaged && (
          <div class="hint model-damage">This file failed its checksum check and cannot be used: download it again.</div>
        )}
        {downloading && <progress value={entry.done} max={entry.total} />}
      </div>
      <div class="row-actions">{actions}</div>
      {confirming && (
        <ConfirmDialog
          {...deleteQuestion(row, active)}
          confirmText="Delete"
          onConfirm={remove}
          onCancel={cancelDelete}
        />
      )}
    </div>
  );
}

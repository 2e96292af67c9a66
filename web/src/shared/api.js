// The command wrappers and event wrappers both pages share.
import { invoke, listen } from './bridge.js';

export { openUrl, errorText } from './bridge.js';
export { formatBytes } from './format.js';

export const UI_API = {
  getSettings: () => invoke('get_settings'),
  setSettings: (settings) => invoke('set_settings', { settings }),
  getPermissions: () => invoke('get_permissions'),
  requestPermission: (which) => invoke('request_permission', { which }),
  listModels: () => invoke('list_models'),
  downloadModel: (id) => invoke('download_model', { id }),
  deleteModel: (id) => invoke('delete_model', { id }),
  reloadAi: () => invoke('reload_ai'),
  getCapabilities: () => invoke('get_capabilities'),
  getStats: () => invoke('get_stats'),
  getHotwordSuggestions: () => invoke('get_hotword_suggestions'),
  dismissHotwordSuggestion: (from, to) => invoke('dismiss_hotword_suggestion', { from, to }),
  getAbout: () => invoke('get_about'),
  listInputDevices: () => invoke('list_input_devices'),
  listLanguages: () => invoke('list_languages'),
  getTranslateMode: () => invoke('get_translate_mode'),
  setTranslateMode: (on) => invoke('set_translate_mode', { on }),
  reportWebviewCrash: (report) => invoke('report_webview_crash', { report }),
  openLogsFolder: () => invoke('open_logs_folder'),
};

// Each wrapper hands the event's payload to the callback and returns the unsubscribe function.
export const onPipelineEvent = (callback) => listen('pipeline-event', callback);
export const onModelDownloadProgress = (callback) => listen('model-download-progress', callback);
export const onTranslateMode = (callback) => listen('translate-mode', callback);
export const listenEvent = (name, callback) => listen(name, callback);

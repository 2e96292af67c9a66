// Replies of a typical backend, shaped as the commands send them.
export const SETTINGS = {
  engine: 'whisper',
  whisper_model: 'large-v3-turbo',
  language: 'auto',
  per_language_model: {},
  ptt_hotkey: 'AltRight',
  toggle_hotkey: 'ControlLeft+AltLeft+Space',
  command_hotkey: 'AltRight+ShiftRight',
  cleanup: 'auto',
  code_mode: 'auto',
  hotwords: [
    { from: 'john', to: 'Jon' },
    { from: 'post gress', to: 'Postgres' },
  ],
  snippets: [{ trigger: 'my email', text: 'Jon Doe\njon@example.com\n+1 555 0100' }],
  paused: false,
  llm_model: '',
  input_device: '',
};

export const PERMISSIONS_READY = {
  microphone: 'not_required',
  accessibility: 'granted',
  input_monitoring: 'granted',
  ready: true,
};

export const MODELS = [
  { id: 'tiny', kind: 'whisper', display_name: 'Whisper Tiny', size_bytes: 77_691_713, downloaded: true, license_note: 'MIT' },
  { id: 'small', kind: 'whisper', display_name: 'Whisper Small', size_bytes: 487_601_967, downloaded: false, license_note: 'MIT' },
  { id: 'large-v3-turbo', kind: 'whisper', display_name: 'Whisper Large v3 Turbo', size_bytes: 1_624_555_275, downloaded: true, license_note: 'MIT' },
  { id: 'qwen2.5-7b', kind: 'llm', display_name: 'Qwen2.5 7B Instruct', size_bytes: 4_683_073_536, downloaded: false, license_note: 'Apache-2.0' },
  { id: 'llama-3.2-3b', kind: 'llm', display_name: 'Llama 3.2 3B Instruct', size_bytes: 2_019_377_696, downloaded: true, license_note: 'Llama 3.2 Community License' },
  { id: 'parakeet-tdt-0.6b-v2', kind: 'parakeet', display_name: 'Parakeet TDT 0.6B', size_bytes: 661_190_513, downloaded: false, license_note: 'CC-BY-4.0' },
];

export const LANGUAGES = [
  { code: 'auto', label: 'Auto-detect' },
  { code: 'en', label: 'English' },
  { code: 'de', label: 'German' },
  { code: 'fr', label: 'French' },
  { code: 'es', label: 'Spanish' },
  { code: 'tl', label: 'Tagalog' },
];

export const STATS = {
  total_words: 12_345,
  total_dictations: 321,
  avg_wpm: 131.6,
  minutes_saved: 90,
  words_by_language: { de: 2_345, en: 10_000 },
  words_by_engine: { whisper: 11_000, parakeet_en: 1_345 },
};

export const ABOUT = {
  version: '0.1.0',
  tier: 'B',
  credits: [
    'Whisper by OpenAI — MIT',
    'whisper.cpp by Georgi Gerganov — MIT',
    'Silero VAD — MIT',
    'Qwen2.5 (Tier A cleanup model) — Apache-2.0',
    'Llama 3.2 (Tier B cleanup model) — Llama 3.2 Community License, © Meta',
    'NVIDIA Parakeet TDT 0.6B (optional English-fast engine) — CC-BY-4.0, © NVIDIA Corporation. Attribution: NVIDIA NeMo Parakeet.',
  ],
};

export function backendReplies(overrides = {}) {
  return {
    get_settings: SETTINGS,
    set_settings: null,
    get_permissions: PERMISSIONS_READY,
    request_permission: null,
    list_models: MODELS,
    download_model: null,
    delete_model: null,
    reload_ai: null,
    get_capabilities: { os: 'linux', arch: 'x86_64', total_ram_gb: 15.5, apple_silicon: false, nvidia_vram_gb: null, tier: 'A', gpu_backend: false },
    get_stats: STATS,
    get_hotword_suggestions: [],
    dismiss_hotword_suggestion: null,
    get_about: ABOUT,
    list_input_devices: ['Built-in Audio Analog Stereo', 'USB Headset'],
    list_languages: LANGUAGES,
    get_translate_mode: false,
    set_translate_mode: null,
    report_webview_crash: null,
    open_logs_folder: null,
    ...overrides,
  };
}

// Which speech model dictation needs, and whether it is on this machine and whole.

// The Whisper model in force: the per-language choice of the current language, else the default.
export function effectiveWhisperModel(settings) {
  return settings.per_language_model?.[settings.language] || settings.whisper_model;
}

// The model-list row of the speech model the settings select (Parakeet's, or the Whisper model
// in force), or null when the list does not hold it.
export function selectedSpeechRow(settings, rows) {
  if (settings.engine === 'parakeet_en') return rows.find((row) => row.kind === 'parakeet') ?? null;
  const id = effectiveWhisperModel(settings);
  return rows.find((row) => row.kind === 'whisper' && row.id === id) ?? null;
}

// What keeps the selected speech model from dictating: {row, problem: "missing" | "damaged"}, or
// null when it is on disk and whole (or the list does not know it).
export function speechModelProblem(settings, rows) {
  const row = selectedSpeechRow(settings, rows);
  if (!row) return null;
  if (!row.downloaded) return { row, problem: 'missing' };
  if (row.damaged) return { row, problem: 'damaged' };
  return null;
}

// The caption after a model row's size and licence: whether it is the selected one, and whether
// it can be used.
export function modelStateText({ selected, downloaded, damaged }) {
  if (selected && !downloaded) return ' · selected — not downloaded';
  if (selected && damaged) return ' · selected — damaged';
  if (damaged) return ' · damaged';
  return selected ? ' · ACTIVE' : '';
}

// How fast each Whisper model dictates on the processor alone, as the README's measurements found
// on a quiet 8-processor machine (a 4.8 s dictation).
export const CPU_SPEED_TEXT =
  'This machine runs the speech models on its processor (there is no GPU back end here). Whisper tiny, base and ' +
  'small dictate in about real time on such a machine: with 8 processors and nothing else running, a 5-second ' +
  'dictation takes about 0.2 s with tiny, 0.5 s with base and 1.7 s with small, but 8 s with large-v3-turbo, ' +
  'which is meant for a GPU. A busy machine, or one with fewer processors, takes several times as long.';

// The callout that says what to download before the first dictation.
export function speechModelCallout({ row, problem }) {
  if (problem === 'damaged') {
    return `The speech model ${row.display_name} is damaged: its file failed the checksum check, so Corvane cannot dictate with it. Download it again below.`;
  }
  return `Corvane cannot dictate yet: the speech model ${row.display_name} is not on this machine. Download it below, or download a smaller model and choose “Use”.`;
}

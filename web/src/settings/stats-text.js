// "time saved vs typing": whole minutes below an hour, then hours with one decimal.
export function timeSavedText(minutes) {
  if (minutes < 60) return `${Math.round(minutes)} min`;
  return `${(minutes / 60).toFixed(1)} h`;
}

// The share of a bar: words over the sum of all rows (at least 1).
export function barShare(words, all) {
  const sum = all.reduce((total, n) => total + n, 0);
  return words / Math.max(sum, 1);
}

// "1 word", "12,345 words": the count with the locale's separators and the noun it takes.
export function wordsText(words, withSeparators) {
  return `${withSeparators(words)} ${words === 1 ? 'word' : 'words'}`;
}

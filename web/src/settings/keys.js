// The chord parser's name for a physical key code, or null for a key that has no name.
const SAME_NAME = new Set([
  'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight',
  'MetaLeft', 'MetaRight', 'Space', 'Tab', 'Escape', 'Backquote', 'CapsLock',
]);
// WebKitGTK reports the Super keys with their older codes.
const RENAMED = new Map([
  ['OSLeft', 'MetaLeft'],
  ['OSRight', 'MetaRight'],
]);

export function keyCodeToName(code) {
  if (RENAMED.has(code)) return RENAMED.get(code);
  if (SAME_NAME.has(code)) return code;
  if (/^F(?:[1-9]|1[0-2])$/.test(code)) return code;
  if (/^Key[A-Z]$/.test(code)) return code;
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return `Num${digit[1]}`;
  return null;
}

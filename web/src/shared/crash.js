// Crash hooks: the first uncaught error or unhandled rejection of a page is sent to the
// backend as that window's crash report; later ones send nothing.
import { UI_API } from './api.js';

export const MAX_REPORT_CHARS = 8192;

// The first MAX_REPORT_CHARS UTF-16 units, one fewer when the cut would split a surrogate pair.
export function cutReportText(text) {
  if (text.length <= MAX_REPORT_CHARS) return text;
  let end = MAX_REPORT_CHARS;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export function stackOf(error) {
  return error instanceof Error && typeof error.stack === 'string' ? error.stack : '';
}

export async function reportCrash(message, stack, window) {
  try {
    await UI_API.reportWebviewCrash({
      message: cutReportText(String(message)),
      stack: cutReportText(String(stack ?? '')),
      window,
    });
  } catch (error) {
    console.error('crash report failed:', error);
  }
}

export function errorEventMessage(event) {
  if (event.message) return event.message;
  if (event.error !== undefined && event.error !== null) {
    const text = String(event.error);
    if (text) return text;
  }
  return 'unknown error';
}

const reportedWindows = new Set();

function reportOnce(label, message, stack) {
  if (reportedWindows.has(label)) return;
  reportedWindows.add(label);
  reportCrash(message, stack, label);
}

export function installCrashHooks(label) {
  window.addEventListener('error', (event) => {
    reportOnce(label, errorEventMessage(event), stackOf(event.error));
  });
  window.addEventListener('unhandledrejection', (event) => {
    reportOnce(label, String(event.reason), stackOf(event.reason));
  });
}

// Texts that name a key or a system place of the desktop the app runs on.
export const RIGHT_ALT_KEY = 'Right Alt';
export const THIS_MACHINE = 'this machine';

// The Permissions page: what dictation needs here, what stands for a grant on this desktop, the
// input device's hint and the closing note.
export const PERMISSIONS_DESCRIPTION =
  'Dictation needs a working microphone, and an X11 session so that Corvane can type for you and hear your hotkey.';
export const INPUT_DEVICE_HINT =
  'Some inputs deliver only silence: a muted input, the monitor of an output, or a Bluetooth headset in its ' +
  'music-only profile. If dictation reports silence, pick your microphone here; Refresh lists devices plugged in since.';
export const INPUT_MONITORING_HOW = 'It needs an X11 session; there is nothing to switch on in the system settings.';
export const PERMISSIONS_NOTE =
  "Linux: there is no microphone permission — Corvane records from the sound server's input (PulseAudio or " +
  'PipeWire) chosen above, and a muted or wrong input shows up as silence. Typing and global hotkeys need an X11 ' +
  'session; under Wayland they do not work.';

// Where the About page's links lead.
export const WEBSITE_NAME = 'corvane.app';
export const WEBSITE_URL = 'https://corvane.app';
export const SUPPORT_EMAIL_URL = 'mailto:support@corvane.app';

// Texts that name a key or a system place of the desktop the app runs on.
export const RIGHT_ALT_KEY = 'Right Alt';
export const SYSTEM_SETTINGS = 'Settings';
export const THIS_MACHINE = 'this machine';

// Where the About page's links lead.
export const WEBSITE_NAME = 'corvane.app';
export const WEBSITE_URL = 'https://corvane.app';
export const SUPPORT_EMAIL_URL = 'mailto:support@corvane.app';

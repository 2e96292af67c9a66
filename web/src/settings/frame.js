import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

// What the frame hands every page: the settings copy, the saving rule, the toast and the
// permission status with its refresh.
export const FrameContext = createContext(null);
export const useFrame = () => useContext(FrameContext);

export const SETTINGS_TABS = [
  'Hotkeys',
  'Engines & Models',
  'Languages',
  'AI & Cleanup',
  'Hotwords',
  'Snippets',
  'Statistics',
  'Permissions',
  'About',
];

export const TOAST_MS = 5000;

import { render } from 'preact';
import { installCrashHooks } from '../shared/crash.js';
import { ErrorBoundary } from '../shared/ErrorBoundary.jsx';
import { OverlayPill } from './OverlayPill.jsx';
import '../shared/tokens.css';
import './overlay.css';

installCrashHooks('overlay');
render(
  <ErrorBoundary window="overlay">
    <OverlayPill />
  </ErrorBoundary>,
  document.getElementById('root'),
);

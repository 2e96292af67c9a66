import { render } from 'preact';
import { installCrashHooks } from '../shared/crash.js';
import { ErrorBoundary } from '../shared/ErrorBoundary.jsx';
import { SettingsApp } from './SettingsApp.jsx';
import '../shared/tokens.css';
import './settings.css';

installCrashHooks('main');
render(
  <ErrorBoundary window="main">
    <SettingsApp />
  </ErrorBoundary>,
  document.getElementById('root'),
);

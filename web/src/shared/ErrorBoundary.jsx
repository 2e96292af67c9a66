import { Component } from 'preact';
import { reportCrash, stackOf } from './crash.js';

// Replaces the page with a fallback when a component fails while rendering, and sends one
// crash report per boundary.
export class ErrorBoundary extends Component {
  state = { failed: false };
  reported = false;

  componentDidCatch(error) {
    this.setState({ failed: true });
    if (this.reported) return;
    this.reported = true;
    reportCrash(String(error), stackOf(error), this.props.window);
  }

  render({ children }, { failed }) {
    if (!failed) return children;
    return (
      <div class="crash-fallback" role="alert">
        <h1>Something went wrong</h1>
        <p>
          Corvane's settings window hit an error. Quit and reopen Corvane from the menu bar — dictation keeps
          working.
        </p>
      </div>
    );
  }
}

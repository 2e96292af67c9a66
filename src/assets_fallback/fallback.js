// The shell's bridge as these pages need it: commands go out through the script-message
// handler, events come in through window.__corvane_event.
const listeners = new Map();

export function invoke(cmd, args = {}) {
  return window.webkit.messageHandlers.corvane.postMessage({ type: "invoke", cmd, args });
}

// The shell sends a page only the events it has said it listens to.
function tellShell(type, name) {
  window.webkit.messageHandlers.corvane.postMessage({ type, name }).catch(() => {});
}

export function listen(name, handler) {
  if (!listeners.has(name)) {
    listeners.set(name, new Set());
    tellShell("listen", name);
  }
  const handlers = listeners.get(name);
  const entry = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    if (handlers.delete(entry) && handlers.size === 0) {
      listeners.delete(name);
      tellShell("unlisten", name);
    }
  };
}

window.__corvane_event = (name, payload) => {
  for (const handler of listeners.get(name) ?? []) handler(payload);
};
window.__corvane = { invoke, listen };

const status = document.getElementById("status");
listen("pipeline-event", (event) => {
  if (event.kind === "state") status.textContent = JSON.parse(event.payload);
  if (event.kind === "error" || event.kind === "transcript") status.textContent = event.payload;
});
listen("asr-ready", () => { if (document.body.classList.contains("settings")) status.textContent = "Ready."; });

// The page's one way to the desktop shell. Requests go through the "corvane" script-message
// handler (its reply settles the promise); the shell delivers events by calling
// window.__corvane_event(name, payload), which fans them out to the `listen` subscribers. The
// shell calls a page only for the event names it listens to: it is told when a name gains its
// first subscriber and loses its last.

const subscribers = new Map(); // event name -> Set of handlers

function messageHandler() {
  const handler = globalThis.window?.webkit?.messageHandlers?.corvane;
  if (!handler) throw new Error('the Corvane shell is not available');
  return handler;
}

function post(message) {
  try {
    return Promise.resolve(messageHandler().postMessage(message));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls a command by name. Resolves with its JSON reply (null when it returns nothing);
// rejects with the command's error text.
export function invoke(cmd, args = {}) {
  return post({ type: 'invoke', cmd, args });
}

// Opens a mailto, tel, http or https address with the system's default handler.
export function openUrl(url) {
  return post({ type: 'open_url', url });
}

// Tells the shell which events to send. Without a shell there are none to miss.
function tellShell(type, name) {
  post({ type, name }).catch(() => {});
}

// Subscribes to a shell event; returns the function that unsubscribes.
export function listen(name, handler) {
  let handlers = subscribers.get(name);
  if (!handlers) {
    handlers = new Set();
    subscribers.set(name, handlers);
  }
  // A wrapper per subscription, so the same function can be subscribed twice and removed once.
  const entry = (payload) => handler(payload);
  if (handlers.size === 0) tellShell('listen', name);
  handlers.add(entry);
  return () => {
    if (handlers.delete(entry) && handlers.size === 0) tellShell('unlisten', name);
  };
}

function deliver(name, payload) {
  const handlers = subscribers.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      // One failing subscriber must not keep the event from the others; the crash hooks see it.
      setTimeout(() => {
        throw error;
      });
    }
  }
}

if (typeof window !== 'undefined') {
  window.__corvane_event = deliver;
  // The same bridge for scripts the shell runs in the page (its tests and diagnostics).
  window.__corvane = Object.freeze({ invoke, listen, openUrl });
}

// The text of a rejection: commands reject with their plain error text.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

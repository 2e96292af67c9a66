// The page's one way to the desktop shell. Requests go through the "corvane" script-message
// handler (its reply settles the promise); the shell delivers events by calling
// window.__corvane_event(name, payload), which fans them out to the `listen` subscribers.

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

// Subscribes to a shell event; returns the function that unsubscribes.
export function listen(name, handler) {
  let handlers = subscribers.get(name);
  if (!handlers) {
    handlers = new Set();
    subscribers.set(name, handlers);
  }
  // A wrapper per subscription, so the same function can be subscribed twice and removed once.
  const entry = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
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

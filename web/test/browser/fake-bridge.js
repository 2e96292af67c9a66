// Installed into the page before its scripts run: stands in for the desktop shell's
// "corvane" message handler and records every request. Tests steer it through window.__fake.
export function installFakeBridge(config) {
  const calls = [];
  const replies = new Map(Object.entries(config.replies ?? {}));
  const held = new Map(); // command -> queued { resolve, reject } while the command is held
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  function answer(cmd, args) {
    if (!replies.has(cmd)) return Promise.reject(`command ${cmd} not found`);
    const reply = replies.get(cmd);
    if (reply && typeof reply === 'object' && !Array.isArray(reply) && '__error' in reply) {
      return Promise.reject(reply.__error);
    }
    // A successful save is what the next read returns, as in the real backend.
    if (cmd === 'set_settings') replies.set('get_settings', clone(args.settings));
    return Promise.resolve(clone(reply));
  }

  window.webkit = {
    messageHandlers: {
      corvane: {
        postMessage(message) {
          calls.push(clone(message));
          if (['open_url', 'listen', 'unlisten'].includes(message.type)) return Promise.resolve(null);
          if (held.has(message.cmd)) {
            return new Promise((resolve, reject) => held.get(message.cmd).push({ resolve, reject, args: message.args }));
          }
          return answer(message.cmd, message.args);
        },
      },
    },
  };

  window.__fake = {
    calls,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    reply(cmd, value) {
      replies.set(cmd, value);
    },
    fail(cmd, text) {
      replies.set(cmd, { __error: text });
    },
    // Requests for `cmd` wait until release(cmd) answers them, oldest first.
    hold(cmd) {
      if (!held.has(cmd)) held.set(cmd, []);
    },
    release(cmd, { value, error } = {}) {
      const queue = held.get(cmd) ?? [];
      const waiting = queue.shift();
      if (queue.length === 0) held.delete(cmd);
      if (!waiting) throw new Error(`no held ${cmd} request`);
      if (error !== undefined) waiting.reject(error);
      else waiting.resolve(clone(value));
    },
    pendingCount: (cmd) => (held.get(cmd) ?? []).length,
    emit(name, payload) {
      window.__corvane_event(name, payload);
    },
  };
}

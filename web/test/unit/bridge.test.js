import assert from 'node:assert/strict';
import { test } from 'node:test';

// The bridge installs itself on `window` when it loads.
globalThis.window = globalThis;
const { invoke, listen, openUrl } = await import('../../src/shared/bridge.js');

test('events fan out to every subscriber until it unsubscribes, past one that throws', () => {
  const seen = [];
  const offA = listen('models-changed', (p) => seen.push(['a', p]));
  const offBroken = listen('models-changed', () => {
    throw new Error('a broken subscriber');
  });
  const offC = listen('models-changed', (p) => seen.push(['c', p]));
  const deferred = [];
  const realSetTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn) => deferred.push(fn);
  try {
    window.__corvane_event('models-changed', 1);
  } finally {
    globalThis.setTimeout = realSetTimeout;
  }
  offA();
  offBroken();
  window.__corvane_event('models-changed', 2);
  window.__corvane_event('other-event', 3);
  offC();
  assert.deepEqual(seen, [['a', 1], ['c', 1], ['c', 2]]);
  // The subscriber's error is not swallowed: it is thrown again later, where the crash hooks see it.
  assert.equal(deferred.length, 1);
  assert.throws(deferred[0], /a broken subscriber/);
});

test('requests go through the message handler; without a shell they reject', async () => {
  await assert.rejects(invoke('get_settings'), /not available/);
  const posted = [];
  window.webkit = { messageHandlers: { corvane: { postMessage: (m) => (posted.push(m), Promise.reject('nope')) } } };
  await assert.rejects(invoke('delete_model', { id: 'tiny' }), (reason) => reason === 'nope');
  await assert.rejects(openUrl('https://corvane.app'));
  assert.deepEqual(posted, [
    { type: 'invoke', cmd: 'delete_model', args: { id: 'tiny' } },
    { type: 'open_url', url: 'https://corvane.app' },
  ]);
  delete window.webkit;
});

test('the shell hears when an event gains its first subscriber and loses its last', () => {
  const posted = [];
  window.webkit = { messageHandlers: { corvane: { postMessage: (m) => (posted.push(m), Promise.resolve(null)) } } };
  const offA = listen('audio-level', () => {});
  const offB = listen('audio-level', () => {});
  offA();
  offA();
  offB();
  listen('audio-level', () => {});
  assert.deepEqual(posted, [
    { type: 'listen', name: 'audio-level' },
    { type: 'unlisten', name: 'audio-level' },
    { type: 'listen', name: 'audio-level' },
  ]);
  delete window.webkit;
});

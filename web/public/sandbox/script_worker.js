// The script sandbox: runs one script of a flow, whose only way out is its answer. The program
// serves this file with a policy of its own, so nothing can be fetched, connected to or imported
// from here; before the script runs, the globals that reach other pages, storage or the network
// are taken away as well.
'use strict';
(() => {
  const reply = self.postMessage.bind(self);
  const DENIED = [
    'fetch', 'WebSocket', 'WebSocketStream', 'WebTransport', 'EventSource', 'XMLHttpRequest', 'importScripts',
    'indexedDB', 'caches', 'Worker', 'SharedWorker', 'BroadcastChannel', 'postMessage',
  ];
  const remove = (target, name) => {
    try {
      Object.defineProperty(target, name, { value: undefined, configurable: false, writable: false });
    } catch {
      try {
        target[name] = undefined;
      } catch {
        // neither: the policy still stands
      }
    }
  };
  const errorRecord = (e) => ({
    name: (e && typeof e.name === 'string' && e.name) || 'Error',
    message: e && typeof e.message === 'string' ? e.message : String(e),
    stack: (e && typeof e.stack === 'string' && e.stack) || '',
  });
  let started = false;
  self.onmessage = async (event) => {
    if (started) return;
    started = true;
    for (const name of DENIED) remove(self, name);
    // The shared lock of every window, and the origin's file storage.
    for (const name of ['locks', 'storage']) {
      remove(Object.getPrototypeOf(self.navigator), name);
      remove(self.navigator, name);
    }
    const { scriptContent, input } = event.data || {};
    try {
      const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;
      const run = new AsyncFunction('input', String(scriptContent));
      const result = await run(input);
      try {
        reply({ type: 'success', result });
      } catch (e) {
        reply({ type: 'error', error: errorRecord(e) });
      }
    } catch (e) {
      reply({ type: 'error', error: errorRecord(e) });
    }
  };
})();

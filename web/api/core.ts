// The core global API script: the bridge client for this page, installed as
// `window.__ORBITANE__` before any page script runs.
import { Bridge, Channel } from './bridge';
import type { OrbitaneGlobal } from './global';
import { HttpTransport, addressFromLocation } from './http_transport';

if (!window.__ORBITANE__) {
  const address = addressFromLocation(window.location);
  const transport = new HttpTransport(address);
  const bridge = new Bridge(transport, address.label);
  window.addEventListener('pagehide', (e) => {
    if (!e.persisted) transport.stop();
  });
  const api: OrbitaneGlobal = {
    core: {
      invoke: (cmd, args, options) => bridge.invoke(cmd, args, options),
      Channel: class<T> extends Channel<T> {
        constructor(onmessage?: (message: T) => void) {
          super(bridge, onmessage);
        }
      } as OrbitaneGlobal['core']['Channel'],
    },
    event: {
      listen: (event, handler, options) => bridge.listen(event, handler, options),
      once: (event, handler, options) => bridge.once(event, handler, options),
      emit: (event, payload) => bridge.emit(event, payload),
      emitTo: (target, event, payload) => bridge.emitTo(target, event, payload),
    },
    window: { label: address.label },
  };
  Object.defineProperty(window, '__ORBITANE__', { value: api, enumerable: false, configurable: false, writable: false });
}

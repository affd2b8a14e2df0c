// The core global API script: the bridge client for this page, installed as
// `window.__ORBITANE__` before any page script runs.
import { Bridge, Channel } from './bridge';
import type { OrbitaneGlobal } from './global';
import { HttpTransport, addressFromLocation } from './http_transport';
import { installStorageMirror } from './local_storage';
import { SocketTransport } from './socket_transport';
import { type NativeIpc, WebKitTransport, nativeHandler } from './webkit_transport';

// Set by the desktop shell, which wraps this script in a function that receives it.
declare const __ORBITANE_IPC__: NativeIpc | undefined;

type Picked = { transport: SocketTransport | HttpTransport | WebKitTransport; label: string; fileSrc: (path: string) => string };

function pick(): Picked {
  const handler = nativeHandler();
  if (typeof __ORBITANE_IPC__ !== 'undefined' && handler) {
    const fileSrc = (path: string) => 'asset://localhost/' + encodeURIComponent(path);
    return { transport: new WebKitTransport(__ORBITANE_IPC__, handler), label: __ORBITANE_IPC__.label, fileSrc };
  }
  const address = addressFromLocation(window.location);
  installStorageMirror(address.base, address.token);
  // A browser without WebSockets calls over plain HTTP, one request per call.
  const transport = typeof WebSocket === 'function' ? new SocketTransport(address) : new HttpTransport(address);
  // Browser mode serves the asset protocol on the bridge, for this window's token.
  const fileSrc = (path: string) => `${address.base}/__asset/${encodeURIComponent(path)}?token=${encodeURIComponent(address.token)}`;
  return { transport, label: address.label, fileSrc };
}

if (!window.__ORBITANE__) {
  const { transport, label, fileSrc } = pick();
  const bridge = new Bridge(transport, label);
  window.addEventListener('pagehide', (e) => {
    if (!e.persisted) transport.stop();
  });
  const api: OrbitaneGlobal = {
    core: {
      invoke: (cmd, args, options) => bridge.invoke(cmd, args, options),
      convertFileSrc: fileSrc,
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
    window: { label },
  };
  Object.defineProperty(window, '__ORBITANE__', { value: api, enumerable: false, configurable: false, writable: false });
}

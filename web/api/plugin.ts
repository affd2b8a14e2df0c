// What every plug-in script shares: its part of the global object, calling the plug-in's
// commands ("plugin:<name>|<command>") through the core bridge.
import { orbitane } from './global';

import type { InvokeOptions, Payload } from './bridge';

export type Invoke = <T = unknown>(command: string, args?: Payload, options?: InvokeOptions) => Promise<T>;

export function pluginInvoke(name: string): Invoke {
  const { core } = orbitane();
  return (command, args = {}, options = {}) => core.invoke(`plugin:${name}|${command}`, args, options);
}

export function install(name: string, api: object): void {
  const g = orbitane();
  if (!(name in g)) g[name] = Object.freeze(api);
}

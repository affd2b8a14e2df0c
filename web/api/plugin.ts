// What every plug-in script shares: its part of the global object, calling the plug-in's
// commands ("plugin:<name>|<command>") through the core bridge.
import { orbitane } from './global';

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export function pluginInvoke(name: string): Invoke {
  const { core } = orbitane();
  return (command, args = {}) => core.invoke(`plugin:${name}|${command}`, args);
}

export function install(name: string, api: object): void {
  const g = orbitane();
  if (!(name in g)) g[name] = Object.freeze(api);
}

// What every plug-in script shares: its part of the global object, calling the plug-in's
// commands ("plugin:<name>|<command>") through the core bridge, typed by the command table.
import { orbitane } from './global';

import type { InvokeOptions, Payload } from './bridge';
import type { Answer, CommandName, Commands, PluginCommand } from './calls';

type Key<N extends string, K extends PluginCommand<N>> = `plugin:${N}|${K}` & CommandName;

// A call of one plug-in's command: its key, its arguments (or the raw bytes of a bytes call, the
// other arguments then in `options.args`) and how it travels.
export type PluginInvoke<N extends string> = <K extends PluginCommand<N>>(
  command: K,
  args?: Commands[Key<N, K>] | Uint8Array | ArrayBuffer,
  options?: InvokeOptions,
) => Promise<Answer<Key<N, K>>>;

export function pluginInvoke<N extends string>(name: N): PluginInvoke<N> {
  const { core } = orbitane();
  return (command, args, options = {}) => core.invoke(`plugin:${name}|${command}`, (args ?? {}) as Payload, options);
}

// A key the program has no command for: the call goes out as written and is refused as any
// unknown key is, so the function stays where pages look for it.
export function unlistedInvoke(name: string): (command: string, args?: Payload) => Promise<unknown> {
  const { core } = orbitane();
  return (command, args = {}) => core.invoke(`plugin:${name}|${command}`, args);
}

export function install(name: string, api: object): void {
  const g = orbitane();
  if (!(name in g)) g[name] = Object.freeze(api);
}

// What a call of a command takes and answers, from the generated table (commands.ts) and the
// answers the pages read (below): a command the program does not have, or an argument key its row
// does not read, fails the type check.
import type { CommandName, Commands } from './commands';

export type { ChannelArg, CommandName, Commands } from './commands';

// A monitor as the shell reports it: position and size in physical pixels.
export interface Monitor {
  name?: string | null;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

// The head of a native HTTP response; its body is read by `rid`.
export interface HttpHead {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

// What a program of the shell scope left when it ended.
export interface ProgramOutput {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

// The answers the pages rely on, by command; every other command answers `unknown`, which the
// caller checks or narrows itself.
export interface Answers {
  greet: string;
  'plugin:app|account_service': string;
  'plugin:app|gateway_address': string | null;
  'plugin:app|version': string;
  'plugin:autostart|disable': void;
  'plugin:autostart|enable': void;
  'plugin:autostart|is_enabled': boolean;
  'plugin:credentials|delete': boolean;
  'plugin:credentials|get': string | null;
  'plugin:credentials|names': string[];
  'plugin:credentials|set': void;
  'plugin:deep-link|get_current': string[] | null;
  'plugin:dialog|message': void;
  'plugin:dialog|open': string | string[] | null;
  'plugin:dialog|save': string | null;
  'plugin:fs|copy_file': void;
  'plugin:fs|exists': boolean;
  'plugin:fs|mkdir': void;
  'plugin:fs|read_dir': unknown[];
  'plugin:fs|read_file': ArrayBuffer;
  'plugin:fs|read_text_file': string;
  'plugin:fs|remove': void;
  'plugin:fs|rename': void;
  'plugin:fs|write_file': void;
  'plugin:fs|write_text_file': void;
  'plugin:global-shortcut|is_registered': boolean;
  'plugin:global-shortcut|register': void;
  'plugin:global-shortcut|unregister': void;
  'plugin:global-shortcut|unregister_all': void;
  'plugin:http|fetch': number;
  'plugin:http|fetch_read_body': ArrayBuffer;
  'plugin:http|fetch_send': HttpHead;
  'plugin:log|log': void;
  'plugin:notification|is_permission_granted': boolean;
  'plugin:notification|notify': void;
  'plugin:notification|request_permission': string;
  'plugin:opener|open_path': void;
  'plugin:opener|open_url': void;
  'plugin:opener|reveal_item_in_dir': void;
  'plugin:path|resolve_directory': string;
  'plugin:shell|execute': ProgramOutput;
  'plugin:sql|close': boolean;
  'plugin:sql|execute': [rowsAffected: number, lastInsertId: number];
  'plugin:sql|load': string;
  'plugin:window|available_monitors': Monitor[];
  'plugin:window|current_monitor': Monitor | null;
  'plugin:window|get_all_windows': string[];
  'plugin:window|is_visible': boolean;
  'plugin:window|outer_size': PhysicalSize;
  'plugin:window|primary_monitor': Monitor | null;
}

export type Answer<C extends CommandName> = C extends keyof Answers ? Answers[C] : unknown;

// The arguments parameter of a call: optional when the command reads no key it needs.
export type CallArgs<C extends CommandName> = {} extends Commands[C] ? [args?: Commands[C]] : [args: Commands[C]];

// The keys of one plug-in's commands, without their "plugin:<name>|" prefix.
export type PluginCommand<N extends string> = { [C in CommandName]: C extends `plugin:${N}|${infer K}` ? K : never }[CommandName];
export type PluginArgs<N extends string, K extends PluginCommand<N>> = CallArgs<`plugin:${N}|${K}` & CommandName>;

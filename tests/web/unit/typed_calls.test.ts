// Calls are typed by the command table: the type check (web_typecheck) fails when a wrong name, a
// key the command does not read, or a missing argument stops being an error. The calls are never
// made; the test only pins the types.
import { describe, expect, expectTypeOf, it } from 'vitest';
import type { Answer, CallArgs, PluginCommand } from '../../../web/api/calls';
import type { Commands } from '../../../web/api/commands';
import type { PluginInvoke } from '../../../web/api/plugin';
import type { invoke } from '../../../web/pages/runtime/bridge';

function calls(call: typeof invoke, fs: PluginInvoke<'fs'>) {
  void call('greet', { name: 'index' });
  void call('cmd_quit_app');
  void call('plugin:window|show', { label: 'main' });
  // @ts-expect-error no such command
  void call('greet_all', { name: 'index' });
  // @ts-expect-error a key the row does not read
  void call('greet', { nmae: 'index' });
  // @ts-expect-error the key it needs is missing
  void call('greet');
  // @ts-expect-error a command reading no key takes none
  void call('plugin:window|primary_monitor', { label: 'main' });
  // @ts-expect-error a text where a number goes
  void call('plugin:path|resolve_directory', { directory: 'app' });
  void fs('exists', { path: '/tmp' });
  // @ts-expect-error a key of another plug-in
  void fs('show', { label: 'main' });
}

describe('typed calls', () => {
  it('answer with the type the pages read, unknown where none is declared', () => {
    expectTypeOf<Answer<'plugin:window|get_all_windows'>>().toEqualTypeOf<string[]>();
    expectTypeOf<Answer<'cmd_quit_app'>>().toBeUnknown();
    expectTypeOf<CallArgs<'greet'>>().toEqualTypeOf<[args: Commands['greet']]>();
    expectTypeOf<'read_text_file'>().toExtend<PluginCommand<'fs'>>();
    expect(typeof calls).toBe('function');
  });
});

// What the parsers reach the backend through; a test hands in its own.
import type { Answer, CallArgs, CommandName } from '../../api/calls';

export type Invoke = <C extends CommandName>(cmd: C, ...args: CallArgs<C>) => Promise<Answer<C>>;

export interface ParserFiles {
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, data: Uint8Array): Promise<void>;
  remove(path: string): Promise<void>;
  tempDir(): Promise<string>;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export const defaultSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

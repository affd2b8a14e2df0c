// What the interop services reach the backend through: the page's typed command call and its
// event listener (a test hands in its own).
import type { EventCallback, UnlistenFn } from '../../pages/runtime/bridge';
import type { Answer, CallArgs, CommandName } from '../../api/calls';
import type { SkillLog } from '../types';
import { errorMessage } from '../types';

export type Invoke = <C extends CommandName>(cmd: C, ...args: CallArgs<C>) => Promise<Answer<C>>;
export type Listen = <T = unknown>(event: string, handler: EventCallback<T>) => Promise<UnlistenFn>;

export interface InteropDeps {
  invoke: Invoke;
  listen?: Listen;
  log: SkillLog;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

// Runs `call`; a failure becomes `prefix` + its message.
export async function wrapped<T>(prefix: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (e) {
    throw new Error(prefix + errorMessage(e));
  }
}

export const defaultSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

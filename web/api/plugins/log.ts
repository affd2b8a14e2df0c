// The program's log: each entry with its level (trace 1 … error 5) and the location it names.
import { install, pluginInvoke } from '../plugin';

type Entry = (message: string, location?: string) => Promise<void>;

export interface LogApi {
  trace: Entry;
  debug: Entry;
  info: Entry;
  warn: Entry;
  error: Entry;
  log(level: number, message: string, location?: string): Promise<void>;
}

const call = pluginInvoke('log');
const at = (level: number): Entry => (message, location) => call('log', { level, message, location: location ?? null });
install('log', { trace: at(1), debug: at(2), info: at(3), warn: at(4), error: at(5), log: (level: number, message: string, location?: string) => at(level)(message, location) } satisfies LogApi);

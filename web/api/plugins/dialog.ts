// File and message dialogs.
import { install, pluginInvoke, unlistedInvoke } from '../plugin';

type Options = Record<string, unknown>;

export interface DialogApi {
  open(options?: Options): Promise<string | string[] | null>;
  save(options?: Options): Promise<string | null>;
  message(message: string, options?: Options): Promise<void>;
  ask(message: string, options?: Options): Promise<boolean>;
  confirm(message: string, options?: Options): Promise<boolean>;
}

const call = pluginInvoke('dialog');
const unlisted = unlistedInvoke('dialog');
install('dialog', {
  open: (options: Options = {}) => call('open', { options }),
  save: (options: Options = {}) => call('save', { options }),
  message: (message: string, options: Options = {}) => call('message', { message, ...options }),
  ask: (message: string, options: Options = {}) => unlisted('ask', { message, ...options }) as Promise<boolean>,
  confirm: (message: string, options: Options = {}) => unlisted('confirm', { message, ...options }) as Promise<boolean>,
} satisfies DialogApi);

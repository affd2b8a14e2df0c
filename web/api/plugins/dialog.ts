// File and message dialogs.
import { install, pluginInvoke } from '../plugin';

type Options = Record<string, unknown>;
const call = pluginInvoke('dialog');
install('dialog', {
  open: (options: Options = {}) => call<string | string[] | null>('open', { options }),
  save: (options: Options = {}) => call<string | null>('save', { options }),
  message: (message: string, options: Options = {}) => call<void>('message', { message, ...options }),
  ask: (message: string, options: Options = {}) => call<boolean>('ask', { message, ...options }),
  confirm: (message: string, options: Options = {}) => call<boolean>('confirm', { message, ...options }),
});

// The services of a page, made once by its entry over the program's shell and handed to what uses
// them: the window manager and the user's data space with its settings sync.
import { createUserSettingsSync, type AccountSettingsApi, type UserSettingsSync } from '../cloud/user_settings_sync';
import { createUserSpace, type UserSpace, type UserSpaceDeps } from '../cloud/user_space';
import { currentLabel } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { realClock, shellPageEvents, shellWindowHost, WindowManager } from '../shell/windows';

// The manager of the windows as this page sees them.
export function pageWindowManager(): WindowManager {
  return new WindowManager({
    label: currentLabel(),
    host: shellWindowHost(),
    events: shellPageEvents(),
    clock: realClock,
    storage: globalThis.localStorage,
    log: Logger,
  });
}

export interface UserServices {
  sync: UserSettingsSync;
  space: UserSpace;
}

// The account client, the flow list and the model store hand in their parts as they land.
export function userServices(parts: Omit<UserSpaceDeps, 'sync'> & { accountSettings?: AccountSettingsApi | null } = {}): UserServices {
  const { accountSettings, ...rest } = parts;
  const sync = createUserSettingsSync({ account: accountSettings ?? null });
  return { sync, space: createUserSpace({ ...rest, sync }) };
}

// The services of a page, made once by its entry over the program's shell and handed to what uses
// them: the window manager and the user's data space with its settings sync.
import { createUserSettingsSync, type AccountSettingsApi, type UserSettingsSync } from '../cloud/user_settings_sync';
import { createUserSpace, type UserSpace, type UserSpaceDeps } from '../cloud/user_space';
import { currentLabel, invoke, listen } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { realClock, shellPageEvents, shellWindowHost, WindowManager } from '../shell/windows';
import { createSkillServices, type SkillServices } from '../skills';
import type { ChatModel } from '../skills/interop';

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

// Until the AI service lands, the model that writes browser scripts is not there.
const noModel: ChatModel = {
  chat: async () => {
    throw new Error('AI 服务尚未就绪');
  },
};

// The skills of this page: its registry, gateway, approvals through the system dialog, and the
// interop services over the program's commands.
export function pageSkillServices(model: ChatModel = noModel): SkillServices {
  return createSkillServices({ invoke, listen, log: Logger, clock: realClock, model });
}

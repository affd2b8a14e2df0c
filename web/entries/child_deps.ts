// What a child window's start-up (initChildDeps) does with the data space: the data root without
// announcing it, the last active user's folder and database, that user's settings read (a child
// window never makes or pushes a gateway key), else the shared fallback database.
import type { ChildDeps } from '../pages/runtime/child_deps';
import { useDBStore } from '../storage/db';
import { profileService } from '../storage/profiles/profile_service';
import type { UserSpace } from '../cloud/user_space';

export function userChildDeps(space: Pick<UserSpace, 'settings' | 'account' | 'providers'>): ChildDeps {
  let root: string | null = null;
  let user: string | null = null;
  return {
    async ensureDataRoot() {
      const settings = space.settings.store();
      await settings.ensureDataRootPath({ skipSync: true });
      root = settings.dataRootPath;
      return root;
    },
    async lastActiveUser(dataRoot) {
      return (await profileService.readProfileRegistry(dataRoot)).lastActiveUserId;
    },
    async openUserDatabase(userId) {
      if (!root) throw new Error('no data root');
      const db = useDBStore();
      await db.initForUser(profileService.setActiveUserDataPath(root, userId));
      if (db.status !== 'connected') throw new Error(db.errorMessage || 'the user database did not open');
      user = userId;
    },
    async restoreSignIn(userId) {
      await space.account.bindTokens(userId);
      await space.account.restoreSession(userId, { skipCloudSync: true });
    },
    async loadLocalSettings() {
      if (user) await space.settings.loadUserSettings(user, { ownsGateway: false });
    },
    // The notification list is one of the user's settings rows, loaded with them.
    async loadNotifications() {},
    async syncProviders() {
      await space.providers.sync();
    },
    async openFallbackDatabase() {
      await useDBStore().init();
    },
  };
}

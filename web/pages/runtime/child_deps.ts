// Start-up of a child window's data (workbench, flow editor, designers...): the data root, the last
// active user's database, sign-in, settings and notifications, else the fallback database. The
// stores that do the work sit in later layers; the page's entry hands them in.
import { Logger } from './logger';

const TAG = 'Bootstrap';

export interface ChildDeps {
  // The data root (null when none is set), ensured without pushing it to the gateway.
  ensureDataRoot(): Promise<string | null>;
  // The last active user named by the profile registry under the data root, or null.
  lastActiveUser(dataRoot: string): Promise<string | null>;
  // Points the user's data path at that user and opens the user database there.
  openUserDatabase(userId: string): Promise<void>;
  // Activates the user's tokens and restores the sign-in.
  restoreSignIn(userId: string): Promise<void>;
  loadLocalSettings(): Promise<void>;
  loadNotifications(): Promise<void>;
  // Asks the model store to synchronise the providers.
  syncProviders(): Promise<void>;
  openFallbackDatabase(): Promise<void>;
}

async function timed<T>(step: string, run: () => Promise<T>): Promise<T> {
  const started = performance.now();
  try {
    return await run();
  } finally {
    Logger.info(TAG, `${step}: ${Math.round(performance.now() - started)} ms`);
  }
}

// Resolves whether a user's database was opened. Only the fallback database failing rejects.
export async function initChildDeps(deps: ChildDeps): Promise<boolean> {
  const started = performance.now();
  let opened = false;
  let root: string | null = null;
  try {
    root = await timed('data root', () => deps.ensureDataRoot());
  } catch (e) {
    Logger.error(TAG, 'data root failed:', e);
  }
  if (root) {
    let user: string | null = null;
    try {
      user = await timed('profiles', () => deps.lastActiveUser(root));
      if (user) {
        const id = user;
        await timed('user database', () => deps.openUserDatabase(id));
        opened = true;
      }
    } catch (e) {
      Logger.error(TAG, 'user database failed:', e);
    }
    if (opened && user) {
      const id = user;
      const later: [string, () => Promise<void>][] = [
        ['sign-in', () => deps.restoreSignIn(id)],
        ['settings', () => deps.loadLocalSettings()],
        ['notifications', () => deps.loadNotifications()],
        ['providers', () => deps.syncProviders()],
      ];
      for (const [step, run] of later) {
        try {
          await timed(step, run);
        } catch (e) {
          Logger.warn(TAG, `${step} failed:`, e);
        }
      }
    }
  }
  if (!opened) await timed('fallback database', () => deps.openFallbackDatabase());
  Logger.info(TAG, `child window ready: ${Math.round(performance.now() - started)} ms`);
  return opened;
}

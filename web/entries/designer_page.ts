// A designer page's end of its task: the text read once, the result sent back under the task,
// and the panels' services with the model once the user's data has loaded.
import { emit, listen } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { Logger } from '../pages/runtime/logger';
import { closeCurrentWindow, queryParams } from '../pages/runtime/window';
import { DESIGNER_INIT_PREFIX } from '../shell/windows/context';
import { userChildDeps } from './child_deps';
import type { DesignerKind } from './designers';
import { pageInteractionServices } from './interaction';
import { pageSettings, userServices } from './services';

const INIT_WAIT_MS = 1500;

// The data load starts at once for a page with a task.
export function designerTask(kind: DesignerKind, tag: string) {
  const taskId = queryParams().get('taskId');
  let data: Promise<unknown> | null = null;
  const userData = () =>
    (data ??= initChildDeps(userChildDeps(userServices({ settings: pageSettings() }).space)).catch((e) => {
      Logger.warn(tag, 'user data failed:', e);
    }));
  if (taskId) void userData();
  else Logger.warn(tag, 'No taskId provided in URL');
  return {
    taskId,
    interaction: pageInteractionServices(userData),
    // The stored text (read once and removed), else the init event's payload, else nothing.
    async initialText(): Promise<string> {
      if (!taskId) return '';
      const key = DESIGNER_INIT_PREFIX + taskId;
      const stored = localStorage.getItem(key);
      if (stored !== null) {
        localStorage.removeItem(key);
        Logger.info(tag, 'Initialized from localStorage');
        return stored;
      }
      return new Promise((resolve) => {
        let stop: (() => void) | null = null;
        const timer = setTimeout(() => {
          stop?.();
          resolve('');
        }, INIT_WAIT_MS);
        void listen<unknown>(`${kind}-init-${taskId}`, (e) => {
          clearTimeout(timer);
          stop?.();
          resolve(typeof e.payload === 'string' ? e.payload : e.payload === null || e.payload === undefined ? '' : JSON.stringify(e.payload));
        }).then((s) => (stop = s));
      });
    },
    async save(text: string): Promise<void> {
      if (!taskId) throw new Error('no task');
      await emit(`${kind}-save-${taskId}`, text);
      await closeCurrentWindow();
    },
    cancel: () => void closeCurrentWindow(),
  };
}

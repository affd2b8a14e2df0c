// Opening a designer window: the task's text handed over, and the saved text waited for (null
// when the window closed without saving). The page's end is designer_page.ts.
import { listen } from '../pages/runtime/bridge';
import { shellWindowHost, type WindowManager } from '../shell/windows';

export type DesignerKind = 'hmi-designer' | 'script-designer';

export function openDesigner(wm: WindowManager, kind: DesignerKind, initData: string): Promise<string | null> {
  const taskId = crypto.randomUUID();
  return new Promise((resolve, reject) => {
    const stops: (() => void)[] = [];
    let label: string | null = null;
    let settled = false;
    const finish = (v: string | null) => {
      if (settled) return;
      settled = true;
      for (const s of stops) s();
      resolve(v);
    };
    void (async () => {
      stops.push(await listen<unknown>(`${kind}-save-${taskId}`, (e) => finish(typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload ?? null))));
      stops.push(await shellWindowHost().onDestroyed((l) => l === label && finish(null)));
      label = await wm.open(kind, { id: taskId, initData });
      if (!label) throw new Error('设计器窗口打开失败');
    })().catch((e) => {
      for (const s of stops) s();
      settled = true;
      reject(e);
    });
  });
}

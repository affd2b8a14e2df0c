// The flow list store of one "window" over an in-memory user database: its events go to a bus
// shared by the windows of a test, its backend commands are recorded and answered by the test.
import { createPinia, setActivePinia } from 'pinia';
import { createFlowListStore, type FlowListDeps } from '../../../../web/flow/list_store';
import type { MemoryDatabase } from './sqljs';

type Handler = (e: { payload: unknown }) => void;
export class EventBus {
  readonly sent: { event: string; payload: unknown }[] = [];
  private handlers: { event: string; run: Handler }[] = [];
  async emit(event: string, payload: unknown): Promise<void> {
    this.sent.push({ event, payload });
    for (const h of this.handlers) if (h.event === event) h.run({ payload });
  }
  async listen(event: string, run: Handler): Promise<() => void> {
    const h = { event, run };
    this.handlers.push(h);
    return () => (this.handlers = this.handlers.filter((x) => x !== h));
  }
}

export interface Window {
  store: ReturnType<ReturnType<typeof createFlowListStore>>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
}

export function flowWindow(db: () => MemoryDatabase | null, bus: EventBus, label = 'main', over: Partial<FlowListDeps> = {}): Window {
  setActivePinia(createPinia());
  const calls: Window['calls'] = [];
  const answers: Window['answers'] = {};
  let n = 0;
  const use = createFlowListStore({
    db,
    label: () => label,
    emit: (e, p) => bus.emit(e, p),
    listen: (e, h) => bus.listen(e, h),
    invoke: (async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw new Error(`no answer for ${cmd}`);
      return answer(args);
    }) as FlowListDeps['invoke'],
    userDataPath: () => '/data/u1',
    uuid: () => `id-${label}-${++n}`,
    ...over,
  });
  return { store: use(), calls, answers };
}

// A window whose flow "f1" (folder flow_ABC123) exists, with the resource commands answered:
// imports land in the flow's files folder, deletes and icons succeed.
export async function resourceWindow(db: MemoryDatabase): Promise<Window> {
  await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'F1', '{}', '{"shortId":"ABC123"}')`);
  const win = flowWindow(() => db, new EventBus());
  await win.store.loadFlows();
  win.answers.import_resource = (a) => '/data/u1/flows/flow_ABC123/files/' + String(a.sourcePath).split('/').pop();
  win.answers.delete_resource = () => 'ok';
  win.answers.get_app_icon = () => null;
  return win;
}

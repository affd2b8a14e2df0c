// The open proxy: a window other than the main one asks the main window to open a task window,
// so that the pools, the open locks and exclusive mode stay the main window's bookkeeping. The
// asking window opens it itself when the main window refuses or stays silent.
import { windowEntry, type WindowKind } from '../../pages/catalogue';
import { EVENTS, TAG, TIMINGS, isObject, type EventWait, type WindowContext } from './context';

export type OpenKind = 'workbench' | 'flow-editor';

export interface OpenRequest {
  kind: OpenKind | string;
  flowId?: string | null;
  autoRun?: boolean;
  showHistory?: boolean;
  requestId: string;
  requesterLabel: string;
}

export interface ProxiedOpen {
  flowId?: string;
  autoRun?: boolean;
  showHistory?: boolean;
}

// Asks the main window to open a window; null when it fails, answers an error or is silent.
export async function requestOpenFromMain(ctx: WindowContext, kind: OpenKind, args: ProxiedOpen): Promise<string | null> {
  const requestId = `${kind}-${ctx.clock.now()}-${ctx.randomBase36(6)}`;
  let waiting: EventWait<unknown> | null = null;
  try {
    waiting = await ctx.awaitEvent<unknown>(EVENTS.openResponse + requestId, (p) => isObject(p) && p.requestId === requestId, TIMINGS.proxyLimit);
    const request: OpenRequest = {
      kind,
      flowId: args.flowId ?? null,
      autoRun: args.autoRun ?? false,
      showHistory: args.showHistory ?? false,
      requestId,
      requesterLabel: ctx.label,
    };
    await ctx.events.emitTo('main', EVENTS.openRequest, request);
    const answer = (await waiting.result) as Record<string, unknown> | null;
    if (answer === null) {
      ctx.log.warn(TAG, `main did not answer the ${kind} request within 10 s: opening it here`);
      return null;
    }
    if (answer.error !== undefined) {
      ctx.log.warn(TAG, `main refused the ${kind} request: ${String(answer.error)}; opening it here`);
      return null;
    }
    return typeof answer.label === 'string' ? answer.label : null;
  } catch (e) {
    ctx.log.warn(TAG, `asking main to open the ${kind} failed: opening it here`, e);
    waiting?.stop();
    return null;
  }
}

// The main window's side: opens a pooled task window as asked (one that needs an identifier only
// with one) and answers the asking window with its label or the error.
export async function serveOpenRequest(
  ctx: WindowContext,
  req: unknown,
  openLocally: (kind: WindowKind, request: { id?: string; autoRun: boolean; showHistory: boolean }) => Promise<string | null>,
): Promise<void> {
  if (!isObject(req) || typeof req.requestId !== 'string' || typeof req.requesterLabel !== 'string') return;
  const requestId = req.requestId;
  let reply: Record<string, unknown>;
  try {
    const id = typeof req.flowId === 'string' && req.flowId !== '' ? req.flowId : undefined;
    const kind = req.kind === 'workbench' || req.kind === 'flow-editor' ? req.kind : null;
    if (!kind || (!id && !windowEntry(kind).newPrefix)) throw new Error(`不支持的窗口打开请求: ${String(req.kind)}`);
    reply = { requestId, label: await openLocally(kind, { id, autoRun: req.autoRun === true, showHistory: req.showHistory === true }) };
  } catch (e) {
    reply = { requestId, error: e instanceof Error ? e.message : String(e) };
  }
  await ctx.guarded('answering an open request', () => ctx.events.emitTo(req.requesterLabel as string, EVENTS.openResponse + requestId, reply));
}

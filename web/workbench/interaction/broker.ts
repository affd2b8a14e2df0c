// The interaction broker: every question of a running flow goes through it, one open at a time,
// and its caller gets exactly one answer (also on cancel, time-out, reset or a lost popup). In
// popup mode (silent runs of the main window) questions go to the stand-alone popup window.
// Questions that come while one is open wait in first-in first-out order in both modes, so two
// interactive nodes of one parallel layer are both answered.
import { defineStore } from 'pinia';
import { computed, shallowRef, ref } from 'vue';
import { Logger } from '../../pages/runtime/logger';
import {
  HMI_POPUP_REQUEST,
  HMI_POPUP_RESPONSE,
  defaultPayload,
  type InteractionOptions,
  type InteractionRequest,
  type InteractionResponse,
  type InteractionType,
  type Payload,
  type PopupRequest,
  type PopupResponse,
} from './types';

const TAG = 'InteractionBroker';

export interface BrokerClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface BrokerDeps {
  emit(event: string, payload: unknown): Promise<void>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
  /** Makes sure the popup window exists (created hidden when missing). */
  ensurePopup(): Promise<void>;
  /** Calls `handler` when the popup window is closed or destroyed. */
  onPopupGone(handler: () => void): Promise<() => void>;
  clock?: BrokerClock;
  uuid?: () => string;
  /** Pause after making sure the popup exists (500 ms). */
  popupSettleMs?: number;
  /** Pause before the next queued question goes to the popup (300 ms). */
  queueGapMs?: number;
  /** How much longer than a question's own time-out the popup's answer may take (5 s). */
  popupGraceMs?: number;
}

type Status = 'active' | 'completed' | 'cancelled' | 'timeout';

interface Entry {
  request: InteractionRequest;
  status: Status;
  resolve: ((r: InteractionResponse) => void) | null; // null: forwarded, answered by the popup
  timer: unknown;
}

interface Waiting {
  request: InteractionRequest;
  resolve: (r: InteractionResponse) => void;
}

const realClock: BrokerClock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export function createInteractionBroker(deps: BrokerDeps) {
  const clock = deps.clock ?? realClock;
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const settleMs = deps.popupSettleMs ?? 500;
  const gapMs = deps.queueGapMs ?? 300;
  const graceMs = deps.popupGraceMs ?? 5000;

  return defineStore('interaction-broker', () => {
    const currentInteraction = shallowRef<InteractionRequest | null>(null);
    const interactionHistory = ref<InteractionResponse[]>([]);
    const popupRefCount = ref(0);
    let active: Entry | null = null;
    const queue: Waiting[] = [];

    const isActive = computed(() => currentInteraction.value !== null);
    const currentType = computed<InteractionType | null>(() => currentInteraction.value?.type ?? null);
    const isPopupMode = computed(() => popupRefCount.value > 0);

    const response = (req: InteractionRequest, submitted: boolean, payload: Payload): InteractionResponse => ({
      requestId: req.id,
      type: req.type,
      submitted,
      payload,
      submittedAt: clock.now(),
    });

    function build(type: InteractionType, config: Payload | undefined, o: InteractionOptions): InteractionRequest {
      const req: InteractionRequest = {
        id: uuid(),
        type,
        title: o.title ?? '',
        config: config ?? {},
        cancellable: o.cancellable ?? true,
        timeout: Math.max(0, Math.floor(Number(o.timeout) || 0)),
        createdAt: clock.now(),
      };
      for (const k of ['description', 'nodeId', 'nodeTitle', 'timing', 'templateId'] as const) {
        if (o[k] !== undefined) req[k] = o[k];
      }
      return req;
    }

    function open(req: InteractionRequest, resolve: Entry['resolve']): Entry {
      const entry: Entry = { request: req, status: 'active', resolve, timer: null };
      active = entry;
      currentInteraction.value = req;
      return entry;
    }

    function stopTimer(e: Entry) {
      if (e.timer !== null) clock.clearTimeout(e.timer);
      e.timer = null;
    }

    // Clears the open question and hands the turn to the next one waiting.
    function finish() {
      if (active) stopTimer(active);
      active = null;
      currentInteraction.value = null;
      const next = queue.shift();
      if (!next) return;
      Logger.info(TAG, `从队列中取出下一个交互: [${next.request.type}] ${next.request.title}`);
      if (isPopupMode.value) {
        clock.setTimeout(() => void forward(next.request, next.resolve, true), gapMs);
      } else {
        openHere(next.request, next.resolve);
      }
    }

    function openHere(req: InteractionRequest, resolve: (r: InteractionResponse) => void) {
      const entry = open(req, resolve);
      if (req.timeout > 0) {
        entry.timer = clock.setTimeout(() => timeOut(entry), req.timeout);
      }
      Logger.info(TAG, `创建交互请求: [${req.type}] ${req.title} (ID: ${req.id})`);
    }

    function timeOut(entry: Entry) {
      if (active !== entry) return;
      Logger.info(TAG, `交互超时: ${entry.request.title}`);
      entry.timer = null;
      entry.status = 'timeout';
      const resolve = entry.resolve;
      finish();
      resolve?.(response(entry.request, false, defaultPayload(entry.request.type)));
    }

    // Sends a question to the popup window and waits for its answer, which may also be the
    // popup's end or, when the question has a time limit, that limit plus a grace period.
    async function forward(req: InteractionRequest, resolve: (r: InteractionResponse) => void, queued: boolean) {
      Logger.info(TAG, `弹窗模式: 转发交互请求 [${req.type}] ${req.title}`);
      const entry = open(req, null);
      let settled = false;
      const cleanups: (() => void)[] = [];
      const settle = (r: InteractionResponse) => {
        if (settled) return;
        settled = true;
        for (const c of cleanups.splice(0)) c();
        if (active === entry) finish();
        resolve(r);
      };
      const fallback = () => settle(response(req, false, defaultPayload(req.type)));
      try {
        await deps.ensurePopup();
        if (settleMs > 0) await new Promise<void>((r) => clock.setTimeout(r, settleMs));
        if (settled) return;
        const unlisten = await deps.listen(HMI_POPUP_RESPONSE, (e) => {
          const p = e.payload as PopupResponse | null;
          if (!p || p.requestId !== req.id) return;
          Logger.info(TAG, `收到弹窗响应: submitted=${p.submitted}`);
          if (p.submitted === true && p.result) {
            const r = response(req, true, (p.result.payload ?? {}) as Payload);
            r.submittedAt = p.result.submittedAt ?? r.submittedAt;
            interactionHistory.value.push(r);
            entry.status = 'completed';
            settle(r);
          } else {
            entry.status = 'cancelled';
            fallback();
          }
        });
        cleanups.push(unlisten);
        const ungone = await deps.onPopupGone(() => {
          Logger.warn(TAG, `弹窗已关闭，使用默认结果: ${req.title}`);
          fallback();
        });
        cleanups.push(ungone);
        if (req.timeout > 0) {
          const t = clock.setTimeout(() => {
            Logger.warn(TAG, `弹窗未在时限内回应: ${req.title}`);
            fallback();
          }, req.timeout + graceMs);
          cleanups.push(() => clock.clearTimeout(t));
        }
        if (settled) return;
        Logger.info(TAG, `监听器已就绪，发送请求到弹窗: ${req.id}`);
        const { createdAt: _c, ...sent } = req;
        await deps.emit(HMI_POPUP_REQUEST, sent satisfies PopupRequest);
      } catch (e) {
        Logger.error(TAG, '转发交互请求失败:', e);
        for (const c of cleanups.splice(0)) c();
        if (settled) return;
        settled = true;
        // The failed question never blocks the ones after it.
        if (active === entry) finish();
        if (queued) resolve(response(req, false, defaultPayload(req.type)));
        else throw e;
      }
    }

    function requestInteraction(type: InteractionType, config?: Payload, options: InteractionOptions = {}): Promise<InteractionResponse> {
      const req = build(type, config, options);
      return new Promise<InteractionResponse>((resolve, reject) => {
        if (active) {
          Logger.info(TAG, `已有活跃交互，请求 [${type}] ${req.title} 加入队列`);
          queue.push({ request: req, resolve });
          return;
        }
        if (isPopupMode.value) {
          forward(req, resolve, false).catch(reject);
        } else {
          openHere(req, resolve);
        }
      });
    }

    function submitInteraction(payload: Payload) {
      const entry = active;
      if (!entry) {
        Logger.info(TAG, '无活跃交互，忽略提交');
        return;
      }
      if (!entry.resolve) return; // forwarded: the popup answers
      stopTimer(entry);
      const r = response(entry.request, true, payload ?? {});
      Logger.info(TAG, `交互已提交: [${entry.request.type}] ${entry.request.title}`);
      interactionHistory.value.push(r);
      entry.status = 'completed';
      const resolve = entry.resolve;
      finish();
      resolve(r);
    }

    function cancelInteraction(reason?: string) {
      const entry = active;
      if (!entry) {
        Logger.info(TAG, '无活跃交互，忽略取消');
        return;
      }
      if (!entry.request.cancellable) {
        Logger.info(TAG, '当前交互不可取消');
        return;
      }
      if (!entry.resolve) return; // forwarded: the popup answers
      stopTimer(entry);
      Logger.info(TAG, `交互已取消: ${entry.request.title}${reason ? ` (${reason})` : ''}`);
      entry.status = 'cancelled';
      const resolve = entry.resolve;
      finish();
      resolve(response(entry.request, false, defaultPayload(entry.request.type)));
    }

    // Ends what is open (a non-cancellable question stays), answers every waiting question with
    // its default, and clears the history: called at the start of every run.
    function reset() {
      for (const w of queue.splice(0)) w.resolve(response(w.request, false, defaultPayload(w.request.type)));
      if (active) cancelInteraction('工作流执行结束，强制清理');
      interactionHistory.value = [];
      Logger.info(TAG, '状态已重置');
    }

    function enablePopupMode() {
      popupRefCount.value += 1;
      Logger.info(TAG, `弹窗模式已启用 (refCount: ${popupRefCount.value})`);
    }

    function disablePopupMode() {
      popupRefCount.value = Math.max(0, popupRefCount.value - 1);
      if (popupRefCount.value === 0) Logger.info(TAG, '弹窗模式已全部禁用');
      else Logger.info(TAG, `弹窗模式引用计数减少 (refCount: ${popupRefCount.value})`);
    }

    return {
      currentInteraction,
      interactionHistory,
      popupRefCount,
      isActive,
      currentType,
      isPopupMode,
      requestInteraction,
      submitInteraction,
      cancelInteraction,
      reset,
      enablePopupMode,
      disablePopupMode,
    };
  });
}

export type InteractionBroker = ReturnType<ReturnType<typeof createInteractionBroker>>;

// The pointer popup's window: records from the main window become the shown target, the window
// moves beside it and shows; it shrinks to the ball, grows to the full window, resets and re-picks.
import { reactive } from 'vue';
import type { Conversation } from '../../assistant/pointer/conversation';
import type { PickedElement } from '../../assistant/pointer/element';
import type { PointerLoft } from '../../assistant/pointer/loft_store';
import type { PointerChat } from '../../assistant/pointer/pipeline';

export const SET_CONTEXT = 'kitepopup-set-context';
export const FORCE_RESET = 'kitepopup-force-reset';
export const PREPARE_RESELECT = 'kitepopup-prepare-reselect';
export const TRIGGER_POINTER = 'trigger-kite-pointer';
export const TEXT_SIZE_KEY = 'orbitane_kite_text_size';

export const BALL = 46;
export const MINI = { width: 320, height: 236 };
export const FULL_MIN = { width: 320, height: 174 };
export const FULL_DEFAULT_HEIGHT = 500;

export interface PopupWindow {
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  focus(): Promise<void>;
  move(x: number, y: number): Promise<void>;
  resize(width: number, height: number): Promise<void>;
  // The height of the monitor the window is on, or null.
  monitorHeight(): Promise<number | null>;
  sleep(ms: number): Promise<void>;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void };
}

export type Mode = 'ball' | 'full';

// The accent colours the user chooses from.
export const ACCENTS = ['#5b5bd6', '#0f9d8a', '#e0663b', '#d6457a', '#2f7ee8'];

const TAG = 'KitePopup';

export function createPopup(conversation: Conversation, chat: PointerChat, win: PopupWindow, loft?: PointerLoft) {
  const stored = Number(win.storage.getItem(TEXT_SIZE_KEY));
  const state = reactive({
    conversation,
    chat,
    mode: 'ball' as Mode,
    pinned: false,
    dark: false,
    textSize: Number.isFinite(stored) && stored >= 0.8 && stored <= 1.8 ? stored : 1,
    accent: ACCENTS[0],
    opacity: 1,
    fullHeight: FULL_DEFAULT_HEIGHT,
    repickedFromFull: false,
    // A question the popup asks before a model's plan changes something.
    asking: null as null | { question: string; answer: (ok: boolean) => void },
  });

  const guarded = (what: string, p: Promise<unknown>) => p.catch((e) => win.log.warn(TAG, what + ' failed:', e));

  async function applySize(): Promise<void> {
    if (state.mode === 'ball') return guarded('sizing', win.resize(MINI.width, MINI.height)).then(() => undefined);
    const screen = await win.monitorHeight().catch(() => null);
    const max = Math.min(800, screen ? Math.floor(screen * 0.85) : 800);
    const height = Math.max(FULL_MIN.height, Math.min(state.fullHeight, max));
    await guarded('sizing', win.resize(FULL_MIN.width, height));
  }

  async function setMode(mode: Mode): Promise<void> {
    state.mode = mode;
    await applySize();
  }

  async function onRecord(payload: unknown): Promise<void> {
    if (!payload || typeof payload !== 'object') return;
    const record = payload as PickedElement;
    const wasNew = !conversation.target || conversation.target._contextId !== record._contextId;
    if (wasNew && chat.busy) chat.stopGeneration();
    const before = conversation.messages.length;
    const what = await conversation.handleRecord(record);
    if (what !== 'new') return;
    loft?.start(record);
    for (const m of conversation.messages.slice(before)) loft?.persist(m);
    const x = record._targetX;
    const y = record._targetY;
    if (typeof x === 'number' && typeof y === 'number' && !state.repickedFromFull) await guarded('moving', win.move(Math.round(x), Math.round(y)));
    state.repickedFromFull = false;
    await applySize();
    await win.sleep(60);
    await guarded('showing', win.show());
    await guarded('focusing', win.focus());
  }

  function reset(): void {
    if (chat.busy) chat.stopGeneration();
    conversation.reset();
    loft?.end();
    state.mode = 'ball';
  }

  async function repick(): Promise<void> {
    state.repickedFromFull = state.mode === 'full';
    if (chat.busy) chat.stopGeneration();
    await guarded('hiding', win.hide());
    await win.sleep(120);
    await guarded('asking for a pick', win.emit(TRIGGER_POINTER, { isReselect: true }));
  }

  async function closeAll(): Promise<void> {
    reset();
    await guarded('hiding', win.hide());
  }

  function setTextSize(v: number): void {
    state.textSize = Math.round(Math.min(1.8, Math.max(0.8, v)) * 10) / 10;
    win.storage.setItem(TEXT_SIZE_KEY, String(state.textSize));
  }

  function confirm(question: string): Promise<boolean> {
    return new Promise((resolve) => {
      state.asking = {
        question,
        answer: (ok) => {
          state.asking = null;
          resolve(ok);
        },
      };
    });
  }

  async function start(): Promise<() => void> {
    const stops = await Promise.all([
      win.listen(SET_CONTEXT, (p) => void onRecord(p).catch((e) => win.log.warn(TAG, 'a record failed:', e))),
      win.listen(FORCE_RESET, () => {
        reset();
        void applySize();
      }),
      win.listen(PREPARE_RESELECT, () => {
        if (state.mode === 'ball') reset();
        else void guarded('hiding', win.hide());
      }),
    ]);
    return () => stops.forEach((s) => s());
  }

  return { state, start, setMode, reset, repick, closeAll, setTextSize, confirm, onRecord };
}

export type Popup = ReturnType<typeof createPopup>;

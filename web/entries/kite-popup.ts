// The pointer popup: its conversation about picked targets, the judge and the skills of this page,
// the AI service over the user's providers, and the window's own moves.
import { reactive } from 'vue';
import { bootPage } from '../pages/runtime/boot';
import { currentLabel, emit, invoke, listen } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { Logger } from '../pages/runtime/logger';
import { sleep, realClock } from '../shell/windows';
import { Conversation } from '../assistant/pointer/conversation';
import { KiteSkillJudge, type KiteJudgeDeps } from '../assistant/pointer/judge';
import { PerformanceMonitor } from '../assistant/pointer/performance';
import { PointerChat } from '../assistant/pointer/pipeline';
import { KiteContextStore } from '../assistant/pointer/sessions';
import { PointerLoft } from '../assistant/pointer/loft_store';
import { openDatabase, sqlPlugin } from '../storage/db/database';
import { LoftChatService } from '../storage/chat/loft_chat_service';
import KitePopupApp from '../windows/kite-popup/KitePopupApp.vue';
import { createPopup, type Popup } from '../windows/kite-popup/popup';
import { aiService } from './ai_service';
import { userChildDeps } from './child_deps';
import { pageSkillServices } from './flow_services';
import { pageSettings, shellFs, userServices } from './services';

const label = currentLabel();
const settings = pageSettings();
// The user's data (providers for the model) and the skills, made once the page's stores exist.
let data: Promise<unknown> | null = null;
const userData = () => (data ??= initChildDeps(userChildDeps(userServices({ settings }).space)).catch((e) => Logger.warn('KitePopup', 'user data failed:', e)));
let made: ReturnType<typeof pageSkillServices> | null = null;
const skills = () => (made ??= pageSkillServices(settings));
const perf = new PerformanceMonitor(() => Date.now(), (t) => Logger.info('KitePerf', t));
const win = (step: string, args: Record<string, unknown> = {}) => invoke(`plugin:window|${step}` as never, { label, ...args } as never).then(() => undefined);

// Reading goes through the file plug-in whole: a file past this size is not read ahead at all.
const READ_AHEAD_LIMIT = 32 * 1024 * 1024;

// The first `max` bytes of a text file, decoded.
async function readText(path: string, max: number): Promise<{ text: string; truncated: boolean } | null> {
  const size = ((await shellFs().stat(path)) as { size?: number } | null)?.size ?? 0;
  if (size > READ_AHEAD_LIMIT) return null;
  const bytes = await shellFs().readFile(path);
  const truncated = bytes.length > max;
  return { text: new TextDecoder('utf-8').decode(truncated ? bytes.subarray(0, max) : bytes), truncated };
}

const conversation = reactive(new Conversation({ store: new KiteContextStore({ get: (n) => skills().registry.get(n) }), readText, uuid: () => globalThis.crypto.randomUUID(), now: () => Date.now(), log: Logger })) as Conversation;
const judge = new KiteSkillJudge({
  registry: { get: (n) => skills().registry.get(n), has: (n) => skills().registry.has(n) },
  chat: async (messages) => (await userData(), aiService.chat(messages)),
  fallback: { process: (sentence, o) => skills().judge.process(sentence, o as never) as ReturnType<KiteJudgeDeps['fallback']['process']> },
  log: Logger,
  perf,
});
let popup: Popup | null = null;
// The conversation is kept in the chat bubble's sessions of the user's data folder.
const loft = new PointerLoft(
  new LoftChatService({
    invoke: (cmd, args) => invoke(cmd as never, args as never),
    open: (path) => {
      const plugin = sqlPlugin();
      if (!plugin) throw new Error('the SQL plug-in is not installed in this page');
      return openDatabase(plugin, 'sqlite:' + path);
    },
    userDataPath: () => settings.useSettingsStore().userDataPath ?? null,
    log: Logger,
  }),
  Logger,
);
const chat = reactive(
  new PointerChat({
    conversation,
    judge,
    execute: (plan, context) => skills().executor.execute(plan, context),
    stream: async (messages, onChunk, signal) => {
      await userData();
      await aiService.chatCompletionStream({ messages, temperature: 0.3, signal }, onChunk);
    },
    skillSummary: () => skills().registry.getChatSummary(),
    exists: (p) => shellFs().exists(p),
    confirm: (q) => popup?.confirm(q) ?? Promise.resolve(false),
    repick: () => void popup?.repick(),
    persist: (m) => loft.persist(m),
    sleep: (ms) => sleep(realClock, ms),
    now: () => Date.now(),
    log: Logger,
  }),
) as PointerChat;

popup = createPopup(conversation, chat, {
  listen: (event, handler) => listen(event as never, (e: { payload: unknown }) => handler(e.payload)),
  emit: (event, payload) => emit(event as never, payload as never),
  show: () => win('show'),
  hide: () => win('hide'),
  focus: () => win('set_focus'),
  move: (x, y) => win('set_position', { value: { Logical: { x, y } } }),
  resize: (width, height) => win('set_size', { value: { Logical: { width, height } } }),
  monitorHeight: async () => {
    const m = (await invoke('plugin:window|current_monitor')) as { size?: { height?: number }; scaleFactor?: number } | null;
    return m?.size?.height ? m.size.height / (m.scaleFactor || 1) : null;
  },
  sleep: (ms) => sleep(realClock, ms),
  storage: localStorage,
  log: Logger,
}, loft);

let listening: () => void = () => {};
const ready = new Promise<void>((r) => (listening = r));

bootPage('kite-popup', {
  root: KitePopupApp,
  ready,
  rootProps: {
    popup,
    onListening: () => {
      skills();
      void userData();
      listening();
    },
    startDragging: () => void invoke('plugin:window|start_dragging', { label }).catch(() => {}),
  },
});

// The assistant window: its chats in the user's database and session files, the answers from the
// AI service over the user's providers, attached PDFs read by the document reader, and chats
// exported through the document exporters.
import { reactive } from 'vue';
import { defineAiChatStore } from '../assistant/chat/chat_store';
import { AssistantConversation } from '../assistant/chat/conversation';
import { createExporters, pageExportHost } from '../flow/export';
import { bootPage } from '../pages/runtime/boot';
import { invoke } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { Logger } from '../pages/runtime/logger';
import { useSleekToast } from '../pages/widgets/toast';
import { AiChatService } from '../storage/chat/ai_chat_service';
import { getDB, resetDB, useDBStore } from '../storage/db/connection';
import { openDatabase, sqlPlugin } from '../storage/db/database';
import AiChatApp from '../windows/aichat/AiChatApp.vue';
import type { AiChatServices } from '../windows/aichat/context';
import { aiService } from './ai_service';
import { userChildDeps } from './child_deps';
import { pageSettings, userServices } from './services';

const settings = pageSettings();
const call = (cmd: string, args?: Record<string, unknown>) => invoke(cmd as never, args as never) as Promise<unknown>;
// The user's folder, database and providers, read once the page's stores exist.
let data: Promise<unknown> | null = null;
const userData = () => (data ??= initChildDeps(userChildDeps(userServices({ settings }).space)).catch((e) => Logger.warn('AiChat', 'user data failed:', e)));
const dataRoot = () => settings.useSettingsStore().userDataPath ?? null;
const sessions = new Map<string, ReturnType<typeof openDatabase>>();
const chats = new AiChatService({
  invoke: call,
  getDB,
  resetDB,
  open: (path) => {
    let db = sessions.get(path);
    if (!db) {
      const plugin = sqlPlugin();
      if (!plugin) return Promise.reject(new Error('the SQL plug-in is not installed in this page'));
      db = openDatabase(plugin, 'sqlite:' + path);
      db.catch(() => sessions.delete(path));
      sessions.set(path, db);
    }
    return db;
  },
  userDataPath: dataRoot,
  log: Logger,
});
const toast = useSleekToast();
// The window keeps no project memory: attached files go with the question.
const noKnowledge = async () => {
  throw new Error('knowledge indexing is not part of this window');
};
const useChatStore = defineAiChatStore({
  repo: chats,
  dbStatus: () => useDBStore().status,
  knowledge: { ensureInitialized: noKnowledge, ingestText: noKnowledge, ingestFile: noKnowledge, deleteProjectIndices: noKnowledge },
  invoke: call,
  userDataPath: dataRoot,
  storage: () => globalThis.localStorage ?? null,
  fileType: (name) => name.split('.').pop()?.toLowerCase() ?? '',
  notify: (text) => toast.error(text),
  log: Logger,
});
let exporters: ReturnType<typeof createExporters> | null = null;

function services(): AiChatServices {
  const store = useChatStore();
  const conversation = reactive(
    new AssistantConversation({
      store,
      stream: async (messages, onChunk, signal) => {
        await userData();
        await aiService.chatCompletionStream({ messages, temperature: 0.7, signal }, onChunk);
      },
      uuid: () => globalThis.crypto.randomUUID(),
    }),
  ) as AssistantConversation;
  return {
    store,
    conversation,
    async pdfText(bytes) {
      const { PdfParser } = await import('../flow/parsers/pdf');
      const files = { readFile: async () => bytes, writeFile: async () => {}, remove: async () => {}, tempDir: async () => '' };
      return new PdfParser({ invoke: call as never, files }).parse('attachment.pdf');
    },
    exportChat(kind, title, markdown) {
      const x = (exporters ??= createExporters(pageExportHost()));
      const name = title.replace(/[\\/:*?"<>|]+/g, ' ').trim() || '对话';
      if (kind === 'word') return x.generateWordDoc(markdown, `${name}.docx`);
      if (kind === 'pdf') return x.generatePdf(markdown, `${name}.pdf`);
      return x.generateMarkdown(markdown, `${name}.md`);
    },
    copy: async (text) => void (await call('cmd_clipboard_write_text', { text })),
    notify: (text) => toast.success(text),
  };
}

// The store is made by the page's Pinia: the window makes its services when it mounts.
bootPage('aichat', { root: AiChatApp, rootProps: { make: services }, ready: Promise.resolve().then(userData) });

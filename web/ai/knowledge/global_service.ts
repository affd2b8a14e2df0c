// The backend's knowledge base for the project "global": prepared once per page, then its model,
// status and nearest passages.
import { joinPath } from '../../storage/profiles/files';
import type { KnowledgePassage } from './types';

export const GLOBAL_PROJECT = 'global';
const TAG = 'KBService';

export interface KnowledgeBaseDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The application's roaming data folder.
  appDataDir(): Promise<string>;
  log: { error(tag: string, ...a: unknown[]): void };
}

export interface KbStatus {
  store_initialized: boolean;
  model_loaded: boolean;
  device_type: string;
}

export class KnowledgeBaseService {
  private ready: Promise<void> | null = null;

  constructor(private readonly deps: KnowledgeBaseDeps) {}

  init(): Promise<void> {
    this.ready ??= (async () => {
      const root = joinPath(await this.deps.appDataDir(), 'Orbitane_Data');
      await this.deps.invoke('plugin_kb_init', { dbPath: joinPath(root, 'orbitane.db') });
      await this.deps.invoke('plugin_kb_init_project', { projectId: GLOBAL_PROJECT, kbDir: joinPath(root, 'knowledge_base') });
    })().catch((e) => {
      this.deps.log.error(TAG, '[KBService] 初始化失败:', e);
      // A later call tries again.
      this.ready = null;
      throw e;
    });
    return this.ready;
  }

  async loadModel(modelName: string): Promise<unknown> {
    return this.deps.invoke('plugin_kb_init_model', { projectId: GLOBAL_PROJECT, modelName });
  }

  async query(text: string, topK = 3): Promise<KnowledgePassage[]> {
    await this.init();
    const pairs = (await this.deps.invoke('plugin_kb_query', { projectId: GLOBAL_PROJECT, query: text, topK })) as unknown;
    if (!Array.isArray(pairs)) return [];
    return pairs.filter((p): p is [string, number] => Array.isArray(p) && typeof p[0] === 'string').map(([t, d]) => ({ text: t, score: Number(d) }));
  }

  async getStatus(): Promise<KbStatus> {
    return (await this.deps.invoke('plugin_kb_get_status', { projectId: GLOBAL_PROJECT })) as KbStatus;
  }

  async setMirror(url: string): Promise<void> {
    await this.deps.invoke('plugin_kb_set_mirror', { url });
  }
}

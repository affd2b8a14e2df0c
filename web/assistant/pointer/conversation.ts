// One popup's conversation about picked targets: the numbered references (at most ten), the
// target shown, its session, the caches of files and folder listings, and the waits for a pick's
// enrichment.
import { text, type PickedElement } from './element';
import { greetingFor } from './greeting';
import type { PointerReference } from './router';
import { KiteContextStore, settleCapabilities, type KiteSession } from './sessions';

export interface PopupMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  isSystemFeedback?: boolean;
  // How the message is stored ("kite_instant_reply", "skill_feedback", ...).
  type?: string;
}

export interface ContextReference extends PointerReference {
  id: string;
  name: string;
  path: string;
  contextData: PickedElement;
  addedAt: number;
}

export interface ConversationDeps {
  store: KiteContextStore;
  // A text file's first bytes as text, and whether it was longer; null when it cannot be read.
  readText(path: string, maxBytes: number): Promise<{ text: string; truncated: boolean } | null>;
  uuid(): string;
  now(): number;
  random?: () => number;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void };
}

const MAX_REFS = 10;
const MAX_FILES = 10;
const MAX_FILE_CHARS = 500_000;
const MAX_LISTINGS = 8;
const LISTING_TTL_MS = 30_000;
export const TEXT_FILE_LIMIT = 2_097_152;
export const TRUNCATED_NOTE = '\n\n... [文件超出 2MB 限制，内容已截断]';

// Counts as enriched: enough is known to answer about it.
export function countsAsEnriched(e: PickedElement): boolean {
  if (e.ocr_capture_requested) return e._enrichmentComplete === true || !!e.ocr_text;
  return e._enrichmentComplete === true || !!(e.resolved_file_path || e.browser_url || e.text_content || e.screenshot_path || e.ocr_text || e.uia_tree_summary || e.icon);
}

export class Conversation {
  messages: PopupMessage[] = [];
  references: ContextReference[] = [];
  target: PickedElement | null = null;
  session: KiteSession | null = null;
  private nextIndex = 1;
  private counter = 0;
  private readonly seen = new Set<string>();
  private readonly files = new Map<string, string>();
  private readonly listings = new Map<string, { text: string; at: number }>();
  private readonly waiters = new Map<string, (() => void)[]>();
  private enriched = new Set<string>();

  constructor(private readonly deps: ConversationDeps) {}

  newId(): string {
    try {
      return this.deps.uuid();
    } catch {
      return 'msg_' + this.deps.now() + '_' + this.counter++;
    }
  }

  add(role: PopupMessage['role'], content: string, extra: Partial<PopupMessage> = {}): PopupMessage {
    const m: PopupMessage = { id: this.newId(), role, content, ...extra };
    this.messages.push(m);
    return this.messages[this.messages.length - 1];
  }

  // A record from the main window. Answers what the page must do: nothing, refresh, or show a new pick.
  async handleRecord(e: PickedElement): Promise<'stale' | 'refreshed' | 'new'> {
    const id = text(e._contextId);
    if (id && this.seen.has(id) && !this.target) return 'stale';
    const same = !!id && this.target?._contextId === id;
    if (!same) this.addReference(e);
    else this.refreshReference(e);
    this.session = await this.sessionFor(e);
    if (same) {
      this.target = { ...this.target, ...e };
      if (countsAsEnriched(e)) this.release(id);
      const s = this.session;
      if (s) {
        Object.assign(s.content, {
          ocrText: e.ocr_text ?? s.content.ocrText,
          screenshotPath: e.screenshot_path ?? s.content.screenshotPath,
          screenshotMetadata: e.screenshot_metadata ?? s.content.screenshotMetadata,
          uiaTreeSummary: e.uia_tree_summary ?? s.content.uiaTreeSummary,
          uiaTree: e.uia_tree_raw ?? s.content.uiaTree,
        });
        if (!s.content.text && e.text_content) s.content.text = e.text_content;
        const caps = s.content.capabilities;
        if (e.screenshot_path) caps.screenshot = 'available';
        if (e.ocr_text) caps.ocr = 'available';
        if (e.uia_tree_summary) caps.uia = 'available';
        if (e._enrichmentComplete) settleCapabilities(caps, e._enrichmentError);
      }
      return 'refreshed';
    }
    if (id) this.seen.add(id);
    this.target = { ...e };
    if (countsAsEnriched(e)) this.enriched.add(id);
    const greeting = greetingFor(e, this.deps.random);
    const hadMessages = this.messages.length > 0;
    this.add('assistant', (hadMessages ? '*(已切换目标)*\n\n' : '') + greeting, { type: 'greeting' });
    return 'new';
  }

  private addReference(e: PickedElement): void {
    const ref: ContextReference = {
      id: text(e._contextId),
      name: text(e.name) || '未命名对象',
      path: text(e.resolved_file_path) || text(e.shortcut_path),
      contextData: { ...e },
      addedAt: this.deps.now(),
      index: this.nextIndex++,
    };
    this.references.push(ref);
    if (this.references.length > MAX_REFS) this.references.shift();
    if (this.messages.length) {
      const lines = ['━━━ 上下文已切换 ━━━', '📌 用户现在引用了新的资源：「引用 #' + ref.index + ': ' + ref.name + '」'];
      if (ref.path) lines.push('路径: ' + ref.path);
      lines.push('以下对话针对该新引用。如用户提及之前的文件，请根据文件名或引用编号区分。');
      this.add('system', lines.join('\n'), { isSystemFeedback: true, type: 'context_switch' });
    }
  }

  private refreshReference(e: PickedElement): void {
    const last = this.references[this.references.length - 1];
    if (!last) return;
    last.contextData = { ...last.contextData, ...e };
    last.path = text(e.resolved_file_path) || text(e.shortcut_path) || last.path;
  }

  private async sessionFor(e: PickedElement): Promise<KiteSession> {
    const s = this.deps.store.createSession(e);
    if (s.targetType === 'text_file' && s.metadata.resolvedPath && !s.content.text) {
      const read = await this.deps.readText(s.metadata.resolvedPath, TEXT_FILE_LIMIT).catch(() => null);
      if (read) {
        s.content.text = read.truncated ? read.text + TRUNCATED_NOTE : read.text;
        s.content.isTruncated = read.truncated;
      }
    }
    return s;
  }

  // Resolves when the pick `id` counts as enriched, or after `ms`; true when it did.
  waitForEnrichment(ms: number, sleep: (ms: number) => Promise<void>): Promise<boolean> {
    const id = text(this.target?._contextId);
    if (!id || this.enriched.has(id) || (this.target && countsAsEnriched(this.target))) return Promise.resolve(true);
    return new Promise((resolve) => {
      let done = false;
      const finish = (v: boolean) => {
        if (done) return;
        done = true;
        resolve(v);
      };
      const list = this.waiters.get(id) ?? [];
      list.push(() => finish(true));
      this.waiters.set(id, list);
      void sleep(ms).then(() => finish(false));
    });
  }

  private release(id: string): void {
    this.enriched.add(id);
    for (const w of this.waiters.get(id) ?? []) w();
    this.waiters.delete(id);
  }

  rememberFile(path: string, content: string): void {
    this.files.delete(path);
    this.files.set(path, content.slice(0, MAX_FILE_CHARS));
    while (this.files.size > MAX_FILES) this.files.delete(this.files.keys().next().value as string);
  }
  cachedFile(path: string): string | null {
    return this.files.get(path) ?? null;
  }
  rememberListing(dir: string, pattern: string | undefined, listing: string): void {
    const key = dir + '::' + (pattern || '*');
    this.listings.delete(key);
    this.listings.set(key, { text: listing, at: this.deps.now() });
    while (this.listings.size > MAX_LISTINGS) this.listings.delete(this.listings.keys().next().value as string);
  }
  cachedListing(dir: string, pattern: string | undefined): string | null {
    const key = dir + '::' + (pattern || '*');
    const hit = this.listings.get(key);
    if (!hit) return null;
    if (this.deps.now() - hit.at > LISTING_TTL_MS) {
      this.listings.delete(key);
      return null;
    }
    this.listings.delete(key);
    this.listings.set(key, hit);
    return hit.text;
  }
  clearFileContentCache(): void {
    this.files.clear();
    this.listings.clear();
  }

  // The user dropped the target: the conversation stays.
  clearTarget(): void {
    if (this.target?._contextId) this.seen.add(text(this.target._contextId));
    this.target = null;
    this.session = null;
  }

  reset(): void {
    this.clearTarget();
    this.messages = [];
    this.references = [];
    this.nextIndex = 1;
    this.deps.store.clearAllSessions();
    this.clearFileContentCache();
  }
}

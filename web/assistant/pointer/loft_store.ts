// The popup's conversation kept as a chat-bubble session: started with the first picked target,
// each message stored once and updated in place when it changes (a streamed answer, a progress
// line turned into the result). Storage failures are logged; the conversation goes on.
import type { PopupMessage } from './conversation';
import { text, type PickedElement } from './element';

export interface LoftRows {
  createSession(context?: unknown, title?: string): Promise<string>;
  addMessage(sessionId: string, role: string, content: string, metadata?: unknown): Promise<number>;
  updateMessage(rowId: number, content: string, metadata?: unknown): Promise<void>;
}

const TAG = 'KiteLoft';

export class PointerLoft {
  private session: Promise<string | null> | null = null;
  private readonly rows = new Map<string, Promise<number | null>>();

  constructor(
    private readonly store: LoftRows,
    private readonly log: { warn(tag: string, ...a: unknown[]): void },
  ) {}

  // The session of this conversation, made with the target the first time.
  start(target: PickedElement): void {
    this.session ??= this.store.createSession(target, text(target.name) || 'Kite指针会话').catch((e) => {
      this.log.warn(TAG, '创建会话失败:', e);
      return null;
    });
  }

  persist(m: PopupMessage): void {
    if (!this.session || !m.content) return;
    const meta = { type: m.type ?? (m.role === 'user' ? 'user' : 'assistant'), ...(m.isSystemFeedback ? { isSystemFeedback: true } : {}) };
    const known = this.rows.get(m.id);
    const content = m.content;
    if (known) {
      void known.then((row) => (row ? this.store.updateMessage(row, content, meta) : undefined)).catch((e) => this.log.warn(TAG, '更新消息失败:', e));
      return;
    }
    const session = this.session;
    this.rows.set(
      m.id,
      session
        .then((id) => (id ? this.store.addMessage(id, m.role, content, meta) : null))
        .catch((e) => {
          this.log.warn(TAG, '保存消息失败:', e);
          return null;
        }),
    );
  }

  // A cleared conversation ends its session; the next pick starts another.
  end(): void {
    this.session = null;
    this.rows.clear();
  }
}

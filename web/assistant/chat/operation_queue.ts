// The writes of the assistant's chats, one at a time and in order: a chat is created before its
// messages, a question stored before its answer. A failing write is retried (the database may be
// busy or reopening), at most 50 times; the queue is kept in local storage so a reload goes on
// where it stopped, and a write given up is reported.

export const PENDING_OPS_KEY = 'ai_chat_pending_ops';
export const MAX_RETRIES = 50;

export type OperationType = 'create_chat' | 'persist_message' | 'update_chat' | 'update_message';

export interface QueuedOperation {
  id: string;
  type: OperationType;
  data: Record<string, unknown>;
  retries: number;
  timestamp: number;
}

export interface QueueDeps {
  // Runs one operation; what a stored message's write returns is its row id.
  run(op: QueuedOperation): Promise<unknown>;
  checkHealth(): Promise<boolean>;
  storage(): Storage | null;
  // A write given up after its last attempt.
  dropped(op: QueuedOperation, error: string): void;
  // A stored message got its row id.
  stored?(localId: string, rowId: number): void;
  log: { warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
  sleep(ms: number): Promise<void>;
  now(): number;
  uuid(): string;
}

const TAG = 'AiChatStore';
const DATABASE_ERRORS = ['closed pool', 'closed', 'database is locked', 'database'];
const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class OperationQueue {
  readonly items: QueuedOperation[] = [];
  private running = false;
  private resumed = false;
  private saving = false;
  private idle: Promise<void> = Promise.resolve();

  // The operations a closed page left come first; nothing runs before `resume`.
  constructor(private readonly deps: QueueDeps) {
    const raw = deps.storage()?.getItem(PENDING_OPS_KEY);
    if (!raw) return;
    try {
      const ops = JSON.parse(raw);
      if (Array.isArray(ops)) this.items.push(...ops.filter((o) => o && typeof o.type === 'string' && o.data && typeof o.data === 'object'));
    } catch {
      deps.log.warn(TAG, '[Queue] 无法读取未完成的写入，已忽略');
    }
  }

  // Starts writing, once the database can be reached.
  resume(): void {
    this.resumed = true;
    this.start();
  }

  enqueue(type: OperationType, data: Record<string, unknown>): QueuedOperation {
    const op: QueuedOperation = { id: this.deps.uuid(), type, data, retries: 0, timestamp: this.deps.now() };
    this.items.push(op);
    this.save();
    this.start();
    return op;
  }

  has(pred: (op: QueuedOperation) => boolean): boolean {
    return this.items.some(pred);
  }

  // Resolves when the queue has nothing left to do.
  drained(): Promise<void> {
    return this.idle;
  }

  clear(): void {
    this.items.length = 0;
    this.resumed = false;
    this.saveNow();
  }

  // Written once per turn of the event loop: a burst of writes queued together is kept with one
  // write of the list, and no page closes between a change and the end of its turn.
  private save(): void {
    if (this.saving) return;
    this.saving = true;
    queueMicrotask(() => {
      this.saving = false;
      this.saveNow();
    });
  }

  private saveNow(): void {
    const s = this.deps.storage();
    if (!s) return;
    try {
      if (this.items.length) s.setItem(PENDING_OPS_KEY, JSON.stringify(this.items));
      else s.removeItem(PENDING_OPS_KEY);
    } catch (e) {
      this.deps.log.warn(TAG, '[Queue] 保存未完成的写入失败:', text(e));
    }
  }

  private start(): void {
    if (this.running || !this.resumed) return;
    this.running = true;
    this.idle = this.process().finally(() => (this.running = false));
  }

  private async process(): Promise<void> {
    while (this.items.length) {
      const op = this.items[0];
      try {
        const result = await this.deps.run(op);
        this.items.shift();
        if (op.type === 'persist_message' && typeof op.data.localId === 'string' && typeof result === 'number') {
          // Later edits of the message name it by its row id from now on.
          for (const o of this.items) if (o.type === 'update_message' && o.data.localId === op.data.localId) o.data.rowId = result;
          this.deps.stored?.(op.data.localId, result);
        }
        this.save();
      } catch (e) {
        const message = text(e);
        op.retries++;
        this.deps.log.warn(TAG, `[Queue] ${op.type} failed (attempt ${op.retries}):`, message);
        // An operation that can never succeed (its message was never stored) is not retried.
        if (op.retries >= MAX_RETRIES || (e as { final?: boolean } | null)?.final === true) {
          this.deps.log.error(TAG, `[Queue] Operation ${op.type} failed after ${MAX_RETRIES} attempts. Dropping.`);
          this.items.shift();
          this.save();
          this.deps.dropped(op, message);
          continue;
        }
        this.save();
        if (DATABASE_ERRORS.some((t) => message.includes(t))) {
          const healthy = await this.deps.checkHealth().catch(() => false);
          await this.deps.sleep(Math.min(2_000 + op.retries * 1_000, 10_000));
          if (!healthy && op.retries > 5) await this.deps.sleep(5_000);
        } else await this.deps.sleep(1_000);
      }
    }
  }
}

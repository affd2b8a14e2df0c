// The run record of one quick run, apart from every other run of the window: its session row,
// node rows and log rows in the user database. Without an open database it records nothing.
import type { SqlDatabase } from '../../storage/db/database';

export interface IsolatedSessionDeps {
  db(): SqlDatabase | null;
  uuid(): string;
  now(): number;
  warn(message: string, e: unknown): void;
}

interface NodeRow {
  id: string;
  status: string;
  content: string;
  output: unknown;
  startedAt: number;
}

const json = (v: unknown) => (v === undefined || v === null ? null : JSON.stringify(v));
const iso = (t: number) => new Date(t).toISOString();

export class IsolatedSession {
  sessionId: string | null = null;
  readonly nodeStates: Record<string, { status: string }> = {};
  private readonly nodes = new Map<string, NodeRow>();
  private startedAt = 0;
  private flowId: string | null = null;

  constructor(private readonly deps: IsolatedSessionDeps) {}

  private async write(sql: string, values: unknown[], what: string): Promise<void> {
    const db = this.deps.db();
    if (!db) return;
    await db.execute(sql, values).catch((e) => this.deps.warn(`${what} failed`, e));
  }

  async initSession(flowId: string, runMode = 'visible'): Promise<string | null> {
    if (!this.deps.db()) return null;
    this.sessionId = this.deps.uuid();
    this.flowId = flowId;
    this.startedAt = this.deps.now();
    await this.write(`INSERT INTO execution_sessions (id, flow_id, status, run_mode, trigger_type, started_at) VALUES ($1, $2, 'running', $3, 'manual', $4)`, [this.sessionId, flowId, runMode, iso(this.startedAt)], 'initSession');
    this.appendLog('info', '后台执行会话已初始化');
    return this.sessionId;
  }

  async startNode(nodeId: string | number, input: unknown): Promise<void> {
    if (!this.sessionId) return;
    const key = String(nodeId);
    const row: NodeRow = { id: this.deps.uuid(), status: 'running', content: '', output: null, startedAt: this.deps.now() };
    this.nodes.set(key, row);
    this.nodeStates[key] = { status: 'running' };
    await this.write(`INSERT INTO node_executions (id, session_id, node_id, status, input_data, started_at) VALUES ($1, $2, $3, 'running', $4, $5)`, [row.id, this.sessionId, key, json(input), iso(row.startedAt)], 'startNode');
  }

  // Streamed text is added to the node's content.
  updateNodeStreaming(nodeId: string | number, value: unknown): void {
    const row = this.nodes.get(String(nodeId));
    if (!row) return;
    row.content = typeof value === 'string' ? value : row.content + (value && typeof value === 'object' && typeof (value as { content?: unknown }).content === 'string' ? (value as { content: string }).content : '');
  }

  async completeNode(nodeId: string | number, status: 'success' | 'failed' | 'skipped', output?: unknown, error?: string | null): Promise<void> {
    const key = String(nodeId);
    const row = this.nodes.get(key);
    if (!row || !this.sessionId) return;
    const t = this.deps.now();
    row.status = status;
    this.nodeStates[key] = { status };
    const out = output !== undefined ? output : row.content ? { content: row.content } : null;
    await this.write('UPDATE node_executions SET status = $1, output_data = $2, error_message = $3, completed_at = $4, duration = $5 WHERE id = $6', [status, json(out), error ?? null, iso(t), t - row.startedAt, row.id], 'completeNode');
  }

  async finishSession(result: 'success' | 'failed' | 'cancelled'): Promise<void> {
    if (!this.sessionId) return;
    const t = this.deps.now();
    await this.write('UPDATE execution_sessions SET status = $1, completed_at = $2, duration = $3 WHERE id = $4', [result, iso(t), t - this.startedAt, this.sessionId], 'finishSession');
    this.appendLog('info', '会话结束: ' + result);
  }

  appendLog(level: string, message: string, nodeId: string | number | null = null): void {
    if (!this.sessionId) return;
    void this.write('INSERT INTO execution_logs_entries (session_id, node_id, level, message, timestamp) VALUES ($1, $2, $3, $4, $5)', [this.sessionId, nodeId === null ? null : String(nodeId), level, message, iso(this.deps.now())], 'appendLog');
  }

  setPaused(): void {}

  get flow(): string | null {
    return this.flowId;
  }
}

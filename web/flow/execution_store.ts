// The run record store ("workspace-execution"): the live state of this window's run for the
// workbench, the run, node and log rows of the user database, and past runs restored for
// viewing. Database failures of the run's writes are warnings: the state in memory stays right.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, triggerRef } from 'vue';
import { nowIso, type SqlDatabase } from '../storage/db/database';
import { storedTimeMs } from './list_store';
import type { FlowNode } from './record';

const TAG = '[ExecutionStore]';

export type RunStatus = 'idle' | 'running' | 'completed' | 'failed' | 'cancelled';
export type NodeStatus = 'pending' | 'running' | 'paused' | 'success' | 'failed' | 'skipped';

export interface NodeState {
  id: string;
  nodeId: string;
  status: NodeStatus;
  inputData: unknown;
  outputData: unknown;
  errorMessage: string | null;
  startTime: number | null;
  endTime: number | null;
  duration: number | null;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
  nodeId: string | null;
}

export interface ExecutionDeps {
  db(): SqlDatabase | null;
  uuid?(): string;
  now?(): number;
}

const json = (v: unknown) => (v === undefined || v === null ? null : JSON.stringify(v));
function parsed(text: unknown): unknown {
  if (typeof text !== 'string') return text ?? null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createExecutionStore(deps: ExecutionDeps) {
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const now = deps.now ?? (() => Date.now());

  return defineStore('workspace-execution', () => {
    const sessionId = ref<string | null>(null);
    const flowId = ref<string | null>(null);
    const status = ref<RunStatus>('idle');
    const startTime = ref<number | null>(null);
    const duration = ref(0);
    const nodeStates = ref<Record<string, NodeState>>({});
    const logs = shallowRef<LogEntry[]>([]);
    const isPaused = ref(false);
    const lastStartedNodeId = ref<string | null>(null);
    const historySessions = ref<Record<string, unknown>[]>([]);
    const activeHistorySessionId = ref<string | null>(null);
    const isViewingHistory = ref(false);
    const historyNodes = ref<FlowNode[]>([]);
    const isRunning = computed(() => status.value === 'running');

    function clearHistoryView(): void {
      activeHistorySessionId.value = null;
      isViewingHistory.value = false;
      historyNodes.value = [];
      nodeStates.value = {};
      logs.value = [];
      status.value = 'idle';
      duration.value = 0;
    }

    function reset(): void {
      clearHistoryView();
      sessionId.value = null;
      flowId.value = null;
      startTime.value = null;
      isPaused.value = false;
      lastStartedNodeId.value = null;
    }

    // Log rows wait for the end of the current task and go in one statement: a run logs in
    // bursts, and one bridge call per line would cost more than the run. One statement is under
    // way at a time; the rows logged meanwhile go in the next.
    let pendingLogs: unknown[][] = [];
    let flushing: Promise<void> | null = null;
    function flushLogs(): Promise<void> {
      if (flushing) return flushing;
      flushing = (async () => {
        await Promise.resolve();
        while (pendingLogs.length) {
          const rows = pendingLogs;
          pendingLogs = [];
          const db = deps.db();
          if (!db) break;
          try {
            await db.execute(
              `INSERT INTO execution_logs_entries (session_id, node_id, level, message, timestamp)
               SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 FROM json_each($1)`,
              [JSON.stringify(rows)],
            );
          } catch (e) {
            console.warn(`${TAG} appendLog DB write failed (session may have been cleaned up):`, e);
          }
        }
        flushing = null;
      })();
      return flushing;
    }

    function appendLog(level: string, message: string, nodeId: string | number | null = null): void {
      const entry = { timestamp: nowIso(), level, message, nodeId: nodeId === null ? null : String(nodeId) };
      logs.value.push(entry);
      triggerRef(logs);
      if (!deps.db() || !sessionId.value) return;
      pendingLogs.push([sessionId.value, entry.nodeId, level, message, entry.timestamp]);
      void flushLogs();
    }

    // `trigger`: what started the run ("manual", "schedule", "webhook"), shown in the history.
    async function initSession(flow: string, runMode = 'visible', snapshot?: FlowNode[], trigger = 'manual'): Promise<string | null> {
      const db = deps.db();
      if (!db) return null;
      if (isViewingHistory.value) clearHistoryView();
      const id = uuid();
      sessionId.value = id;
      flowId.value = flow;
      status.value = 'running';
      startTime.value = now();
      duration.value = 0;
      nodeStates.value = {};
      logs.value = [];
      isPaused.value = false;
      lastStartedNodeId.value = null;
      await db.execute(
        `INSERT INTO execution_sessions (id, flow_id, status, run_mode, trigger_type, started_at, nodes_snapshot) VALUES ($1, $2, 'running', $3, $6, $4, $5)`,
        [id, flow, runMode, new Date(startTime.value).toISOString(), snapshot ? JSON.stringify(snapshot) : null, trigger],
      );
      appendLog('info', 'Execution session initialized');
      return id;
    }

    async function startNode(nodeId: string | number, input: unknown): Promise<void> {
      const db = deps.db();
      if (!sessionId.value) return;
      const key = String(nodeId);
      const id = uuid();
      const t = now();
      nodeStates.value = { ...nodeStates.value, [key]: { id, nodeId: key, status: 'running', inputData: input ?? null, outputData: null, errorMessage: null, startTime: t, endTime: null, duration: null } };
      lastStartedNodeId.value = key;
      await db
        ?.execute(`INSERT INTO node_executions (id, session_id, node_id, status, input_data, started_at) VALUES ($1, $2, $3, 'running', $4, $5)`, [
          id,
          sessionId.value,
          key,
          json(input),
          new Date(t).toISOString(),
        ])
        .catch((e) => console.warn(`${TAG} startNode DB write failed (session may have been cleaned up):`, e));
    }

    function updateNodeStreaming(nodeId: string | number, value: unknown): void {
      const s = nodeStates.value[String(nodeId)];
      if (!s) return;
      const out = typeof s.outputData === 'object' && s.outputData !== null ? (s.outputData as Record<string, unknown>) : {};
      s.outputData = typeof value === 'string' ? { ...out, content: value } : { ...out, ...(value as Record<string, unknown>) };
    }

    async function completeNode(nodeId: string | number, result: NodeStatus, output?: unknown, error?: string | null): Promise<void> {
      const s = nodeStates.value[String(nodeId)];
      if (!s || !sessionId.value) return;
      const t = now();
      s.status = result;
      if (output !== undefined) s.outputData = output;
      s.errorMessage = error ?? null;
      s.endTime = t;
      s.duration = t - (s.startTime ?? t);
      await deps.db()?.execute('UPDATE node_executions SET status = $1, output_data = $2, error_message = $3, completed_at = $4, duration = $5 WHERE id = $6', [
        result,
        json(s.outputData),
        s.errorMessage,
        new Date(t).toISOString(),
        s.duration,
        s.id,
      ]).catch((e) => console.warn(`${TAG} completeNode DB write failed (session may have been cleaned up):`, e));
    }

    // A run the user stopped ends as 'cancelled': it is over, and it neither succeeded nor failed.
    async function finishSession(result: 'success' | 'failed' | 'cancelled'): Promise<void> {
      status.value = result === 'success' ? 'completed' : result;
      duration.value = now() - (startTime.value ?? now());
      const db = deps.db();
      if (db && sessionId.value) {
        try {
          const [row] = await db.select<{ started_at: string | null }[]>('SELECT started_at FROM execution_sessions WHERE id = $1', [sessionId.value]);
          const started = storedTimeMs(row?.started_at);
          const stored = Number.isFinite(started) ? Math.max(0, now() - started) : duration.value;
          await db.execute('UPDATE execution_sessions SET status = $1, completed_at = $2, duration = $3 WHERE id = $4', [result, nowIso(), stored, sessionId.value]);
        } catch (e) {
          console.warn(`${TAG} finishSession DB write failed (session may have been cleaned up):`, e);
        }
      }
      appendLog('info', 'Session finished with status: ' + result);
      await flushLogs();
      if (flowId.value) await loadHistorySessions(flowId.value);
    }

    async function loadHistorySessions(flow: string): Promise<void> {
      const db = deps.db();
      if (!db) return;
      try {
        historySessions.value = await db.select('SELECT * FROM execution_sessions WHERE flow_id = $1 ORDER BY started_at DESC, ROWID DESC', [flow]);
        console.log(`${TAG} 加载了 ${historySessions.value.length} 条历史执行记录`);
      } catch (e) {
        console.error(`${TAG} 加载历史执行记录失败:`, e);
        historySessions.value = [];
      }
    }

    async function restoreSession(id: string): Promise<boolean> {
      const db = deps.db();
      if (!db) return false;
      try {
        const session = historySessions.value.find((s) => s.id === id) ?? (await db.select<Record<string, unknown>[]>('SELECT * FROM execution_sessions WHERE id = $1', [id]))[0];
        if (!session) return false;
        const nodes = await db.select<Record<string, unknown>[]>('SELECT * FROM node_executions WHERE session_id = $1 ORDER BY started_at, ROWID', [id]);
        const entries = await db.select<Record<string, unknown>[]>('SELECT * FROM execution_logs_entries WHERE session_id = $1 ORDER BY id', [id]);
        activeHistorySessionId.value = id;
        isViewingHistory.value = true;
        status.value = session.status === 'success' ? 'completed' : ((session.status as RunStatus) ?? 'idle');
        duration.value = Number(session.duration ?? 0);
        startTime.value = Number.isFinite(storedTimeMs(session.started_at)) ? storedTimeMs(session.started_at) : null;
        const states: Record<string, NodeState> = {};
        for (const n of nodes) {
          const s = storedTimeMs(n.started_at);
          const e = storedTimeMs(n.completed_at);
          states[String(n.node_id)] = {
            id: String(n.id),
            nodeId: String(n.node_id),
            status: ((n.status as NodeStatus) || 'pending') as NodeStatus,
            inputData: parsed(n.input_data),
            outputData: parsed(n.output_data),
            errorMessage: (n.error_message as string) ?? null,
            startTime: Number.isFinite(s) ? s : null,
            endTime: Number.isFinite(e) ? e : null,
            duration: n.duration === null || n.duration === undefined ? null : Number(n.duration),
          };
        }
        nodeStates.value = states;
        logs.value = entries.map((l) => ({ timestamp: String(l.timestamp ?? ''), level: (l.level as string) || 'info', message: String(l.message ?? ''), nodeId: (l.node_id as string) ?? null }));
        let snapshot: FlowNode[] = [];
        const text = session.nodes_snapshot;
        if (typeof text === 'string' && text) {
          try {
            const v = JSON.parse(text);
            if (!Array.isArray(v)) throw new Error('not a list');
            snapshot = v;
          } catch {
            console.warn(`${TAG} 节点快照解析失败，将使用当前工作流节点`);
          }
        }
        historyNodes.value = snapshot;
        console.log(`${TAG} 已恢复历史会话 ${id}，${nodes.length} 个节点，${entries.length} 条日志，快照节点 ${snapshot.length} 个`);
        return true;
      } catch (e) {
        console.error(`${TAG} 恢复历史会话失败:`, e);
        return false;
      }
    }

    async function deleteSession(id: string): Promise<void> {
      const db = deps.db();
      if (!db) return;
      const [row] = await db.select<{ flow_id: string }[]>('SELECT flow_id FROM execution_sessions WHERE id = $1', [id]);
      await db.execute('DELETE FROM execution_sessions WHERE id = $1', [id]);
      if (activeHistorySessionId.value === id) clearHistoryView();
      const flow = row?.flow_id ?? flowId.value;
      if (flow) await loadHistorySessions(flow);
    }

    function setPaused(paused: boolean): void {
      isPaused.value = paused;
      for (const s of Object.values(nodeStates.value)) {
        if (paused && s.status === 'running') s.status = 'paused';
        else if (!paused && s.status === 'paused') s.status = 'running';
      }
    }

    return {
      sessionId,
      flowId,
      status,
      startTime,
      duration,
      nodeStates,
      logs,
      isRunning,
      isPaused,
      lastStartedNodeId,
      historySessions,
      activeHistorySessionId,
      isViewingHistory,
      historyNodes,
      initSession,
      startNode,
      updateNodeStreaming,
      completeNode,
      appendLog,
      finishSession,
      reset,
      setPaused,
      loadHistorySessions,
      restoreSession,
      clearHistoryView,
      deleteSession,
      flushLogs,
    };
  });
}

export type ExecutionStore = ReturnType<ReturnType<typeof createExecutionStore>>;

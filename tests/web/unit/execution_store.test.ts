// The run record store over a real (in-memory) user database: the rows of a run, what happens to
// nodes that never started, failed writes, and past runs restored for viewing.
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createExecutionStore } from '../../../web/flow/execution_store';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

let db: MemoryDatabase | null;
let clock = 0;
let ids = 0;

function store() {
  setActivePinia(createPinia());
  return createExecutionStore({ db: () => db, now: () => clock, uuid: () => `id${++ids}` })();
}
const rows = (sql: string) => db!.select<Record<string, unknown>[]>(sql);

beforeEach(async () => {
  db = await memoryDatabase();
  await db.execute(`INSERT INTO flows (id, name, canvas_data) VALUES ('f1', 'F', '{}')`);
  clock = Date.parse('2026-03-01T10:00:00Z');
  ids = 0;
});

describe('a run', () => {
  it('writes the session, node and log rows and ends with the duration from the stored start', async () => {
    const s = store();
    await s.initSession('f1', 'silent', [{ id: 'n1', config: {} }]);
    expect([s.status, s.isRunning]).toEqual(['running', true]);
    await s.startNode('n1', { prompt: 'p' });
    s.updateNodeStreaming('n1', 'partial');
    s.updateNodeStreaming('n1', { tokens: 3 });
    expect(s.nodeStates.n1.outputData).toEqual({ content: 'partial', tokens: 3 });
    clock += 1500;
    await s.completeNode('n1', 'success', { content: 'done' });
    // A node that never started (a locked one) leaves no row and no state.
    await s.completeNode('locked', 'success', { content: 'cached' });
    s.appendLog('warn', 'careful', 'n1');
    clock += 500;
    await s.finishSession('success');
    await vi.waitFor(async () => expect((await rows('SELECT count(*) AS n FROM execution_logs_entries'))[0].n).toBe(3));

    expect(await rows('SELECT id, flow_id, status, run_mode, trigger_type, duration, nodes_snapshot FROM execution_sessions')).toEqual([
      { id: 'id1', flow_id: 'f1', status: 'success', run_mode: 'silent', trigger_type: 'manual', duration: 2000, nodes_snapshot: '[{"id":"n1","config":{}}]' },
    ]);
    expect(await rows('SELECT node_id, status, input_data, output_data, duration FROM node_executions')).toEqual([
      { node_id: 'n1', status: 'success', input_data: '{"prompt":"p"}', output_data: '{"content":"done"}', duration: 1500 },
    ]);
    expect((await rows('SELECT level, message, node_id FROM execution_logs_entries ORDER BY id')).map((r) => [r.level, r.message, r.node_id])).toEqual([
      ['info', 'Execution session initialized', null],
      ['warn', 'careful', 'n1'],
      ['info', 'Session finished with status: success', null],
    ]);
    expect(s.status).toBe('completed');
    expect(s.nodeStates.locked).toBeUndefined();
    expect(s.historySessions.map((h) => h.id)).toEqual(['id1']);
    // A run an execution plan started is recorded as the schedule's.
    await s.initSession('f1', 'visible', undefined, 'schedule');
    expect(await rows(`SELECT trigger_type FROM execution_sessions WHERE id = '${s.sessionId}'`)).toEqual([{ trigger_type: 'schedule' }]);
  });

  it('starts nothing without a database, and keeps its state when the rows are gone', async () => {
    const open = db;
    db = null;
    const s = store();
    expect(await s.initSession('f1')).toBeNull();
    await s.startNode('n1', null);
    expect(s.nodeStates).toEqual({});
    db = open;
    await s.initSession('f1');
    await db!.execute(`DELETE FROM execution_sessions`);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await s.startNode('n1', null);
    s.appendLog('info', 'after');
    await s.finishSession('failed');
    await vi.waitFor(() => expect(warn.mock.calls.some((c) => String(c[0]).includes('appendLog DB write failed'))).toBe(true));
    warn.mockRestore();
    expect([s.status, s.logs.length, s.nodeStates.n1.status]).toEqual(['failed', 3, 'running']);
  });

  it('a stopped run is closed as cancelled, not left running', async () => {
    const s = store();
    await s.initSession('f1');
    await s.finishSession('cancelled');
    expect(await rows('SELECT status FROM execution_sessions')).toEqual([{ status: 'cancelled' }]);
    expect([s.status, s.isRunning]).toEqual(['cancelled', false]);
  });
});

describe('history', () => {
  it('restores a past run, reads unparsable texts as they are and a bad snapshot as none', async () => {
    await db!.execute(
      `INSERT INTO execution_sessions (id, flow_id, status, started_at, duration, nodes_snapshot) VALUES
         ('old', 'f1', 'success', '2026-02-01 08:00:00', 42, 'not json'), ('new', 'f1', 'failed', '2026-02-02 08:00:00', 7, '[{"id":"n1"}]');
       INSERT INTO node_executions (id, session_id, node_id, status, input_data, output_data, started_at, completed_at, duration) VALUES
         ('e1', 'old', 'n1', 'success', '{"a":1}', 'plain text', '2026-02-01 08:00:01', '2026-02-01 08:00:02', 1000),
         ('e2', 'old', 'n2', NULL, NULL, NULL, NULL, NULL, NULL);
       INSERT INTO execution_logs_entries (session_id, node_id, level, message) VALUES ('old', NULL, NULL, 'line');`,
    );
    const s = store();
    await s.loadHistorySessions('f1');
    expect(s.historySessions.map((h) => h.id)).toEqual(['new', 'old']);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await s.restoreSession('old')).toBe(true);
    expect(warn).toHaveBeenCalledWith('[ExecutionStore] 节点快照解析失败，将使用当前工作流节点');
    warn.mockRestore();
    expect([s.isViewingHistory, s.activeHistorySessionId, s.status, s.duration, s.historyNodes]).toEqual([true, 'old', 'completed', 42, []]);
    expect(s.startTime).toBe(Date.parse('2026-02-01T08:00:00Z'));
    expect(s.nodeStates.n1).toMatchObject({ status: 'success', inputData: { a: 1 }, outputData: 'plain text', startTime: Date.parse('2026-02-01T08:00:01Z'), duration: 1000 });
    expect(s.nodeStates.n2).toMatchObject({ status: 'pending', inputData: null, startTime: null });
    expect(s.logs).toEqual([{ timestamp: expect.any(String), level: 'info', message: 'line', nodeId: null }]);

    await s.restoreSession('new');
    expect(s.historyNodes).toEqual([{ id: 'n1' }]);
    await s.deleteSession('new');
    expect([s.isViewingHistory, s.status, s.historySessions.map((h) => h.id)]).toEqual([false, 'idle', ['old']]);
    // A new run leaves the history view.
    await s.restoreSession('old');
    await s.initSession('f1');
    expect([s.isViewingHistory, s.status]).toEqual([false, 'running']);
  });
});

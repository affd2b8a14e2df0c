// The workbench's own logic: its view state, the history figures, deleting a run record with the
// folder its nodes really wrote to, deleting the flow, and how a pre-created window is activated.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWorkbenchStore } from '../../../web/workbench/store';
import { deleteRunRecord, durationText, historyFigures, relativeTime, runFoldersOf, statusLabel, triggerLabel } from '../../../web/workbench/history';
import { deleteFlow, nodeTypeLabel, retryLabel, runButtonLabel, timeoutLabel, type FlowDeletionDeps } from '../../../web/workbench/flow_actions';
import { FALLBACK_MS, PrewarmActivation, type ActivationPayload } from '../../../web/workbench/activation';
import { chooseView, displayRecord, mediaItems } from '../../../web/workbench/stage';

describe('the workbench store', () => {
  beforeEach(() => setActivePinia(createPinia()));
  it('selects, clears and switches modes as one', () => {
    const wb = useWorkbenchStore();
    wb.activateMode('share');
    wb.selectNode(7);
    expect([wb.selectedNodeId, wb.isShareMode]).toEqual(['7', false]);
    wb.activateMode('reminder');
    expect([wb.selectedNodeId, wb.isReminderMode, wb.isShareMode]).toEqual([null, true, false]);
    wb.currentTab = 'raw';
    wb.selectNode('a');
    wb.initWorkbench('f1', 'run-1');
    expect([wb.activeFlowId, wb.activeExecutionId, wb.selectedNodeId, wb.currentTab, wb.isReminderMode]).toEqual(['f1', 'run-1', null, 'preview', false]);
  });
});

describe('the history as shown', () => {
  it.each([
    [undefined, '--'],
    [0, '--'],
    [999, '999ms'],
    [1500, '2s'],
    [59_400, '59s'],
    [61_000, '1m 1s'],
    [3_725_000, '62m 5s'],
  ])('duration %s reads %s', (ms, text) => expect(durationText(ms)).toBe(text));

  it('gives relative times, labels and the figures', () => {
    const now = Date.UTC(2026, 11, 27, 12);
    expect([relativeTime(now - 59_000, now), relativeTime(now - 120_000, now), relativeTime(now - 5 * 3_600_000, now), relativeTime(now - 3 * 86_400_000, now)]).toEqual([
      '刚刚',
      '2分钟前',
      '5小时前',
      '3天前',
    ]);
    expect([statusLabel('success'), statusLabel('cancelled'), statusLabel('weird')]).toEqual(['成功', '已取消', '未知']);
    expect([triggerLabel(null), triggerLabel('schedule'), triggerLabel('webhook'), triggerLabel('api')]).toEqual(['手动触发', '定时触发', '外部调用', 'api']);
    const f = historyFigures(
      [
        { id: 'a', status: 'success', duration: 1000, started_at: '2026-12-27 11:58:00' },
        { id: 'b', status: 'failed', duration: 0, started_at: '2026-12-27T10:00:00Z' },
        { id: 'c', status: 'success', duration: 3000 },
        { id: 'd', status: 'cancelled' },
      ],
      now,
    );
    // Cancelled runs count in the total only; a blank-separated start time is UTC.
    expect(f).toEqual({ total: 4, successRate: '66.7', averageDuration: '2s', latest: '2分钟前', success: 2, failed: 1 });
    expect(historyFigures([], now)).toMatchObject({ successRate: '--', averageDuration: '--', latest: '暂无' });
  });

  it('labels runs, timeouts, retries and node types', () => {
    expect([runButtonLabel(true, 'silent'), runButtonLabel(false, 'silent'), runButtonLabel(false, 'visible')]).toEqual(['停止执行', '静默执行', '开始执行']);
    expect([retryLabel(undefined), retryLabel('linear-1'), retryLabel('exponential-3'), retryLabel('custom-9')]).toEqual(['不重试', '最多 1 次', '最多 3 次', 'custom-9']);
    expect([timeoutLabel(0), timeoutLabel(600)]).toEqual(['不限制', '600s']);
    expect(
      [
        { config: { actionType: 'semantic' } },
        { config: { actionType: 'custom' } },
        { type: 'llm', config: { actionType: 'script' } },
        { type: 'file', config: {} },
        { type: 'other', config: {} },
      ].map(nodeTypeLabel),
    ).toEqual(['AI Model', 'Script', 'Script', 'File IO', 'AI Node']);
  });
});

describe('deleting a run record', () => {
  let root: string;
  beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'wb-runs-'));
  });
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  const flowDir = () => join(root, 'flows', 'flow_ABC123');
  function folder(name: string) {
    const d = join(flowDir(), name, 'node_1');
    mkdirSync(d, { recursive: true });
    writeFileSync(join(d, 'output.md'), 'x');
    return join(flowDir(), name);
  }
  function deps(rows: { input_data?: unknown; output_data?: unknown }[], over: Partial<Parameters<typeof deleteRunRecord>[1]> = {}) {
    const deleted: string[] = [];
    return {
      deleted,
      deps: {
        root: () => root,
        flow: () => ({ id: 'flow-1', shortId: 'ABC123' }),
        nodeRows: async () => rows,
        exists: async (p: string) => existsSync(p),
        removeTree: async (p: string) => rmSync(p, { recursive: true }),
        deleteRecord: async (id: string) => void deleted.push(id),
        warn: () => {},
        ...over,
      },
    };
  }

  it('removes the folder the run wrote (with seconds), not one rebuilt from its start minute', async () => {
    const run = folder('artifacts_1227_104512');
    const neighbour = folder('artifacts_1227_1045');
    const other = folder('artifacts_1227_110000');
    const rows = [
      { input_data: JSON.stringify({ nodeDir: join(run, 'node_1') }), output_data: null },
      { input_data: null, output_data: JSON.stringify({ content: 'x', files: [{ name: 'a.png', path: join(run, 'node_2', 'a.png') }] }) },
    ];
    const { deps: d, deleted } = deps(rows);
    await deleteRunRecord('s1', d);
    expect([existsSync(run), existsSync(neighbour), existsSync(other), deleted]).toEqual([false, true, true, ['s1']]);
  });

  it('touches nothing outside the flow folder or not named as a run folder', () => {
    const base = flowDir();
    const rows = [
      { input_data: { nodeDir: join(base, '..', 'flow_OTHER1', 'artifacts_1227_104512', 'node_1') } },
      { input_data: { nodeDir: join(base, 'artifacts_1227_104512', '..', '..', '..', 'etc') } },
      { input_data: { nodeDir: join(base, 'assets', 'node_1') } },
      { output_data: '{"files":[{"path":"/tmp/elsewhere/artifacts_1227_104512/x.png"}]}' },
      { output_data: 'not json' },
      { input_data: { nodeDir: join(base, 'artifacts_1227_104512', 'node_3') } },
    ];
    expect(runFoldersOf(rows, root, 'flow_ABC123')).toEqual([join(base, 'artifacts_1227_104512')]);
  });

  it('keeps the record when the folder cannot be removed, and skips folders without a data root', async () => {
    const run = folder('artifacts_1227_104512');
    const rows = [{ input_data: { nodeDir: join(run, 'node_1') } }];
    const failing = deps(rows, { removeTree: async () => Promise.reject(new Error('busy')) });
    await expect(deleteRunRecord('s1', failing.deps)).rejects.toThrow('busy');
    expect(failing.deleted).toEqual([]);
    const warn = vi.fn();
    const rootless = deps(rows, { root: () => null, warn });
    await deleteRunRecord('s2', rootless.deps);
    expect([rootless.deleted, existsSync(run), warn.mock.calls.length]).toEqual([['s2'], true, 1]);
  });
});

describe('deleting the flow', () => {
  function deps(over: Partial<FlowDeletionDeps> = {}) {
    const calls: string[] = [];
    const d: FlowDeletionDeps = {
      reloadFlows: async () => void calls.push('reload'),
      shortIdOf: () => undefined,
      root: () => '/data/u1',
      deleteProjectFolder: async (folder, root) => void calls.push(`folder ${folder} ${root}`),
      deleteCloud: async () => Promise.reject(new Error('offline')),
      removeFlow: async (id) => void calls.push('row ' + id),
      afterDelete: () => void calls.push('close'),
      toast: (m, kind) => void calls.push(`${kind}: ${m}`),
      warn: (m) => void calls.push('warn ' + m),
      ...over,
    };
    return { d, calls };
  }

  it('removes the folder (named from the id without a short id), ignores the cloud, removes the row, closes', async () => {
    const { d, calls } = deps();
    expect(await deleteFlow('ab12cd-rest', d)).toBe(true);
    expect(calls).toEqual(['reload', 'folder flow_AB12CD /data/u1', 'warn [WorkBench] 云端工作流删除失败（已忽略）:', 'row ab12cd-rest', 'close']);
  });

  it('stops at a failed folder deletion, and keeps the window when the row cannot be removed', async () => {
    const folderFails = deps({ shortIdOf: () => 'ZZ9911', deleteProjectFolder: async () => Promise.reject(new Error('in use')) });
    expect(await deleteFlow('f', folderFails.d)).toBe(false);
    expect(folderFails.calls).toEqual(['reload', 'error: 资源文件夹删除失败: in use']);
    const rowFails = deps({ removeFlow: async () => Promise.reject(new Error('database is locked')) });
    expect(await deleteFlow('f', rowFails.d)).toBe(false);
    expect(rowFails.calls.slice(-1)).toEqual(['error: 工作流删除失败: database is locked']);
    expect(rowFails.calls).not.toContain('close');
  });
});

describe('activating a pre-created workbench or flow editor', () => {
  function harness(stored: Record<string, string> = {}, editor = false) {
    const store = new Map(Object.entries(stored));
    let handler: ((e: { payload: unknown }) => void) | null = null;
    let event = '';
    let timer: (() => void) | null = null;
    const activated: ActivationPayload[] = [];
    const warn = vi.fn();
    const a = new PrewarmActivation({
      label: 'workbench-prewarm-1',
      storage: { getItem: (k) => store.get(k) ?? null, removeItem: (k) => void store.delete(k) },
      listen: async (e, h) => {
        event = e;
        handler = h;
        return () => (handler = null);
      },
      setTimeout: (fn, ms) => {
        expect(ms).toBe(FALLBACK_MS);
        timer = fn;
        return 1;
      },
      clearTimeout: () => (timer = null),
      activate: (p) => void activated.push(p),
      warn,
      ...(editor ? { event: 'activate-flow-editor', flowOptional: true } : {}),
    });
    return { a, store, activated, warn, send: (p: unknown) => handler?.({ payload: p }), fireTimer: () => timer?.(), listening: () => handler !== null, event: () => event };
  }
  const KEY = 'orbitane_prewarm_payload_workbench-prewarm-1';

  it('takes a payload stored for its label at once and drops it', async () => {
    const h = harness({ [KEY]: JSON.stringify({ flowId: 'f1', autoRun: true, targetLabel: 'workbench-prewarm-1' }) });
    await h.a.start();
    expect(h.activated).toEqual([{ flowId: 'f1', autoRun: true, showHistory: false, targetLabel: 'workbench-prewarm-1' }]);
    expect([h.store.has(KEY), h.listening()]).toEqual([false, false]);
  });

  it('ignores events for other windows and activates once', async () => {
    const h = harness({ [KEY]: JSON.stringify({ flowId: 'x', targetLabel: 'workbench-prewarm-2' }) });
    await h.a.start();
    expect(h.activated).toEqual([]);
    h.send({ flowId: 'f9', targetLabel: 'workbench-prewarm-2' });
    h.send({ autoRun: true });
    expect(h.activated).toEqual([]);
    h.send({ flowId: 'f2', showHistory: true, targetLabel: 'workbench-prewarm-1' });
    h.send({ flowId: 'f3', targetLabel: 'workbench-prewarm-1' });
    h.fireTimer();
    expect(h.activated.map((p) => [p.flowId, p.showHistory])).toEqual([['f2', true]]);
  });

  it('falls back to a payload stored while it waited', async () => {
    const h = harness();
    await h.a.start();
    h.store.set(KEY, JSON.stringify({ flowId: 'late' }));
    h.fireTimer();
    expect([h.activated.map((p) => p.flowId), h.warn.mock.calls.length, h.store.has(KEY)]).toEqual([['late'], 1, false]);
  });

  it('an editor activates without a flow (a new one), from an unreadable entry too, and not for another window', async () => {
    const unreadable = harness({ [KEY]: '{not json' }, true);
    await unreadable.a.start();
    expect([unreadable.activated, unreadable.store.has(KEY)]).toEqual([[{}], false]);

    const h = harness({}, true);
    await h.a.start();
    expect(h.event()).toBe('activate-flow-editor');
    h.send({ flowId: 'f1', targetLabel: 'flow-editor-prewarm-9' });
    h.send({ flowId: '' });
    expect(h.activated).toEqual([]);
    h.send({ targetLabel: 'workbench-prewarm-1' });
    h.send({ flowId: 'f2' });
    expect(h.activated.map((p) => p.flowId ?? 'new')).toEqual(['new']);
  });
});

describe('the node stage', () => {
  const steps = (...skills: string[]) => ({ steps: skills.map((skill) => ({ skill })) });
  it.each([
    ['two of three file-system steps', steps('fs.copy', 'fs.move', 'ai.chat'), {}, '', 'system'],
    ['one of three', steps('fs.copy', 'ai.chat', 'ai.draw'), {}, '', 'text'],
    ['a .docx asked for as a PDF export, short answer', { content: 'x'.repeat(60), files: [{ name: 'r.docx', path: '/d/r.docx' }] }, {}, '导出 PDF 报告', 'file'],
    ['the same without files', { content: 'x'.repeat(60) }, {}, '导出 PDF 报告', 'text'],
    ['a long answer beside a file', { content: 'x'.repeat(200), files: [{ name: 'r.docx', path: '/d/r.docx' }] }, {}, '导出 PDF 报告', 'text'],
    ['an image file', { files: [{ name: 'a.PNG', path: '/d/a.PNG' }] }, {}, '', 'media'],
    ['an HTML page', { content: '<!DOCTYPE html><html></html>' }, {}, '', 'file'],
    ['a fenced HTML page', { content: 'see\n```html\n<html><body></body></html>\n```' }, {}, '', 'file'],
    ['a declared type wins', { type: 'text', files: [{ name: 'a.png' }] }, {}, '', 'text'],
  ])('%s', (_what, output, node, prompt, view) => {
    const rec = displayRecord(node, output, '/d/node_1');
    expect(chooseView(rec, output, prompt)).toBe(view);
  });

  it('merges the output over the node and takes files from the content and the output once', () => {
    const rec = displayRecord(
      { id: 'n', data: { a: 1, b: 1 } },
      {
        content: 'x ![generated_video](file:///r/v.mp4?x=1) ![](data:audio/mp3;base64,AA) ![封面](/r/c.png)',
        stdout: '',
        data: { b: 2 },
        files: [{ name: 'C.png', path: '/r/c.png' }, { name: 'output.md', type: 'text' }, { name: 'notes.md' }, { name: 'log.txt', type: 'text' }, { name: 'x.csv', type: 'text' }],
      },
    );
    expect(rec.data).toEqual({ a: 1, b: 2 });
    expect(rec.files!.map((f) => [f.name, f.category ?? f.type])).toEqual([
      ['v.mp4', 'video'],
      ['audio.mp3', 'audio'],
      ['封面', 'image'],
      ['C.png', undefined],
      ['log.txt', 'text'],
    ]);
    expect(displayRecord({}, { content: '<html></html>' }, '/r/node_2/').files).toEqual([{ name: 'output.html', type: 'html', ext: 'html', path: '/r/node_2/output.html' }]);
  });

  it('shows each address once and numbers generic names by node and kind', () => {
    const items = mediaItems(
      {
        files: [
          { name: 'photo.png', path: 'https://h/x/photo.png' },
          { name: 'dup', path: 'https://h/x/photo.png' },
          { name: 'generated_image_2.png', path: '/r/a.png' },
          { name: '风景.png', path: '/r/风景.png' },
          { name: 'node_07_video_01.mp4', path: 'https://h/v.mp4' },
        ],
        raw: { url: 'data:image/png;base64,AA' },
      },
      3,
    );
    expect(items.map((i) => i.name)).toEqual(['node_03_image_01.png', 'node_03_image_02.png', '风景.png', 'node_07_video_01.mp4', 'node_03_image_04.png']);
  });
});

// The flow editor's node list: the selection after a deletion, node status, the output assets
// of the nodes over a real (in-memory) user database, and the resource preview's list.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFlowAssets } from '../../../web/flow/editor/flow_assets';
import { previewList, stepPreview } from '../../../web/flow/editor/preview';
import { canAddNode, moveNode, newNode, nodeStatus, statusDot, statusTags, stepAfterDelete } from '../../../web/flow/editor/nodes';
import type { FlowNode } from '../../../web/flow/record';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow, type Window } from './support/flow_fixture';

describe('the node list', () => {
  it.each([
    ['the selected only node', 1, 0, 0],
    ['the selected third node', 3, 2, 2],
    ['node 2 while node 3 is selected', 3, 1, 2],
    ['node 3 while node 1 is selected', 1, 2, 1],
    ['a node while the settings are shown', 0, 0, 0],
    ['a node while the plans are shown', -1, 1, -1],
  ])('deleting %s', (_what, step, i, after) => {
    expect(stepAfterDelete(step, i)).toBe(after);
  });

  it('adds nodes only to a flow with a name and an icon, as semantic nodes', () => {
    expect([canAddNode('周报', ''), canAddNode('  ', 'ph:note'), canAddNode('周报', 'ph:note')]).toEqual([false, false, true]);
    expect(newNode('u1')).toMatchObject({ id: 'u1', title: '', config: { actionType: 'semantic', prompt: '', advancedConfig: { executionMode: 'ai', selectedModel: '' } } });
  });

  it('moves a node in place and ignores moves out of range', () => {
    const l = ['a', 'b', 'c'];
    moveNode(l, 2, 0);
    moveNode(l, 0, 5);
    expect(l).toEqual(['c', 'a', 'b']);
  });

  const node = (config: FlowNode['config'], id: string | number = 'n1'): FlowNode => ({ id, config });
  const missing = (m: string) => m === 'gone';
  it.each([
    ['an empty model with a prompt', { prompt: 'p', advancedConfig: { selectedModel: '' } }, [], [], 'amber', ['AI']],
    ['a missing model', { prompt: 'p', advancedConfig: { selectedModel: 'gone' } }, [], [], 'red', ['AI']],
    ['a blank prompt', { prompt: '  ', advancedConfig: { selectedModel: 'm' } }, [{ id: 'a' }], [], 'red', ['资源', 'AI']],
    ['a script with a flow asset attached by numeric id', { actionType: 'script', advancedConfig: { selectedModel: 'gone' } }, [], [{ id: 'b', metadata: { nodeId: '7' } }], 'green', ['资源', 'Script']],
    ['an asset attached to another node', { prompt: 'p' }, [], [{ id: 'b', metadata: { nodeId: '8' } }], 'amber', []],
    ['pre-check apps and post actions', { prompt: 'p', preCheckItems: [{ type: 'logic' }], postActionItems: [{ type: 'failure' }] }, [], [], 'amber', ['应用']],
  ])('status of %s', (_what, config, bound, flowAssets, dot, tags) => {
    const s = nodeStatus(node(config, 7), bound, flowAssets, missing);
    expect([statusDot(s), statusTags(s)]).toEqual([dot, tags]);
  });

  it('shows grey while no status is known', () => {
    expect([statusDot(undefined), statusTags(undefined)]).toEqual(['grey', []]);
  });
});

describe('the output assets of the nodes', () => {
  let db: MemoryDatabase;
  let list: Window;
  let wf: { activeFlowId: string | null; name: string; saveFlowToDb: () => Promise<void> };
  let ids = 0;
  beforeEach(async () => {
    db = await memoryDatabase();
    list = flowWindow(() => db, new EventBus());
    wf = { activeFlowId: 'f1', name: '周报', saveFlowToDb: vi.fn(async () => void (await list.store.upsertFlow({ id: wf.activeFlowId!, name: wf.name }))) };
    ids = 0;
  });
  const assets = () => createFlowAssets({ flows: () => list.store, workflow: () => wf, uuid: () => `a${++ids}`, now: () => new Date(2026, 0, 2, 3, 4, 5) });
  const outputs = async () => (await list.store.fetchFlowAssets('f1')).map((a) => [a.id, a.node_id, a.name, a.metadata.variable]).sort();

  it('saves the flow first, creates one output asset per node, and keeps ids and variables when titles move', async () => {
    const fa = assets();
    await fa.createNodeOutputAsset('abcdef12-3456', '提纲');
    await fa.createNodeOutputAsset('abcdef12-3456', '提纲');
    await fa.createNodeOutputAsset(42, '');
    expect(wf.saveFlowToDb).toHaveBeenCalledTimes(1);
    const [a] = await list.store.fetchFlowAssets('f1');
    expect(a.metadata).toMatchObject({ source: '节点输出', subType: 'expected_output' });
    expect(await outputs()).toEqual([
      ['a1', 'abcdef12-3456', '提纲', '$F_NODE_ABCDEF12'],
      ['a2', '42', '未命名', '$F_NODE_42'],
    ]);

    // A drag swaps the titles' places: the names follow, ids and variables stay.
    await fa.syncNodeTitleToAsset('abcdef12-3456', '正文');
    await fa.syncNodeTitleToAsset(42, '提纲');
    expect(await outputs()).toEqual([
      ['a1', 'abcdef12-3456', '正文', '$F_NODE_ABCDEF12'],
      ['a2', '42', '提纲', '$F_NODE_42'],
    ]);

    await fa.deleteNodeAsset(42);
    expect((await outputs()).map((o) => o[0])).toEqual(['a1']);
  });

  it('writes nothing for a flow without a name, and repairs nodes without an output asset later', async () => {
    wf.name = ' ';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await assets().createNodeOutputAsset('n1', 'x');
    expect(warn.mock.calls[0][0]).toBe('[useFlowAssets] 工作流名称为空，无法自动持久化。请先填写工作流名称。');
    expect(await outputs()).toEqual([]);
    warn.mockRestore();

    wf.name = '周报';
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const fa = assets();
    await fa.createNodeOutputAsset('n1', '一');
    await fa.repairOutputAssets([{ id: 'n1', title: '一' }, { id: 'n2' }]);
    expect(log.mock.calls.map((c) => c.join(' ')).filter((t) => t.startsWith('[FlowGuide]'))).toEqual(['[FlowGuide] 补建旧节点数据容器: n2 (未命名)']);
    log.mockRestore();
    expect((await outputs()).map((o) => o[1])).toEqual(['n1', 'n2']);
  });
});

describe('the resource preview list', () => {
  const item = (name: string) => ({ type: 'image', url: '/p/' + name, name });
  it('shows an item alone or in its list, and steps round both ends', () => {
    const list = [item('a'), item('b'), item('c')];
    expect(previewList(list[1], list)).toEqual({ items: list, index: 1 });
    expect(previewList(item('x'), null)).toEqual({ items: [item('x')], index: 0 });
    expect([stepPreview(0, 3, -1), stepPreview(2, 3, 1), stepPreview(0, 1, 1)]).toEqual([2, 0, 0]);
  });
});

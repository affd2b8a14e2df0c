// The node configuration panel's rules: normalising a shown node, the inputs and their names, the
// "/" menu, references and their automatic binding, long inputs, the optimiser's summary, the
// media of a test run and the look of check and action items.
import { describe, expect, it } from 'vitest';
import {
  appendReference,
  assetsToLink,
  boundElsewhere,
  collectMedia,
  displayName,
  importInputs,
  inputGroups,
  type ImportDeps,
  insertReference,
  isLongInput,
  itemLook,
  normalizeNodeConfig,
  resourceSummary,
  slashMatches,
  slashMenuPosition,
  slashQuery,
  syncActionType,
  visibleInputs,
} from '../../../web/flow/editor/node_config';
import type { AssetEntry } from '../../../web/flow/list_store';
import type { FlowNode } from '../../../web/flow/record';
import { memoryDatabase } from './support/sqljs';
import { EventBus, flowWindow } from './support/flow_fixture';

const asset = (id: string, name: string | null, metadata: Record<string, unknown> = {}, type = 'txt'): AssetEntry => ({ id, flow_id: 'f1', node_id: null, type, name, path: '', metadata });

describe('a shown node', () => {
  it('gets the missing defaults and keeps its action type until a mode is chosen', () => {
    const bare: FlowNode = { id: 1, config: undefined as never };
    normalizeNodeConfig(bare);
    expect(bare.config).toMatchObject({ actionType: 'semantic', preCheckLogic: 'AND', postActionMode: 'success', prompt: '', advancedConfig: { executionMode: 'ai', retryCount: 3, modelType: 'online', selectedModel: '' } });
    expect('timeout' in bare.config.advancedConfig!).toBe(false);

    const qa: FlowNode = { id: 2, config: { actionType: 'qa', prompt: 'p', advancedConfig: { selectedModel: null, retryCount: 1 } } };
    normalizeNodeConfig(qa);
    expect([qa.config.actionType, qa.config.advancedConfig]).toMatchObject(['qa', { executionMode: 'ai', selectedModel: '', retryCount: 1 }]);
    qa.config.advancedConfig!.executionMode = 'ai';
    syncActionType(qa.config);
    expect(qa.config.actionType).toBe('semantic');

    const script: FlowNode = { id: 3, config: { actionType: 'script', appId: 'app1' } };
    normalizeNodeConfig(script);
    expect(script.config.advancedConfig).toMatchObject({ executionMode: 'app', selectedAppId: 'app1' });
    script.config.advancedConfig!.selectedAppId = '';
    syncActionType(script.config);
    expect([script.config.actionType, 'appId' in script.config]).toEqual(['script', false]);
  });
});

describe('inputs', () => {
  it.each([
    [null, {}, '未命名资源'],
    ['节点2：提纲', {}, '提纲'],
    ['节点2:', {}, '节点2:'],
    ['结果输出数据', { source: '脚本输出' }, '脚本：结果'],
    ['x', { subType: 'app_output', sourceAppName: '计算器 ' }, '应用：计算器'],
  ])('%s is shown as %s', (name, metadata, shown) => {
    expect(displayName(asset('a', name, metadata))).toBe(shown);
  });

  it('leaves out the script application, skills and imported skill parts but the blueprint', () => {
    const list = [asset('app', 'a'), asset('s', 's', {}, 'skill'), asset('p', 'p', { belongToSkill: 's' }), asset('i', 'i', { source: 'SKILL_IMPORT' }), asset('b', 'b', { source: 'SKILL_IMPORT', isSkillManifest: true }), asset('k', 'k')];
    expect(visibleInputs(list, 'app').map((a) => a.id)).toEqual(['b', 'k']);
  });

  it('counts a 600 KiB markdown as long, not a 4 MiB PDF nor a 9 MiB picture', () => {
    expect([
      isLongInput(asset('m', 'a.md', { size: 600 * 1024 }, 'file')),
      isLongInput(asset('p', 'a.pdf', { size: 4 * 1024 * 1024 }, 'pdf')),
      isLongInput(asset('p2', 'a.pdf', { size: 6 * 1024 * 1024 }, 'pdf')),
      isLongInput(asset('i', 'a.png', { size: 9 * 1024 * 1024 }, 'image')),
    ]).toEqual([true, false, true, false]);
  });

  it('summarises inputs for the optimiser', () => {
    expect(resourceSummary([asset('o', '提纲', { variable: '$F_NODE_ABCD' }, 'data'), asset('x', null, {}, '')])).toBe('1. [节点输出] $F_NODE_ABCD — 提纲\n2. [未知类型] 未命名资源');
  });
});

describe('the "/" menu and references', () => {
  const inputs = [asset('a', '会议纪要.pdf'), asset('b', '节点1：提纲', { variable: '$F_NODE_12AB' }, 'data')];
  it.each([
    ['写 /', 3, ''],
    ['写 /会议', 5, '会议'],
    ['写 / 会议', 6, null],
    ['a/b/c', 5, 'c'],
    ['没有', 2, null],
  ])('%s with the caret at %i filters by %s', (text, caret, filter) => {
    expect(slashQuery(text, caret)?.filter ?? null).toBe(filter);
  });

  it('matches names, display names and variables, and inserts the display name', () => {
    expect(slashMatches(inputs, 'F_NODE').map((a) => a.id)).toEqual(['b']);
    expect(slashMatches(inputs, '纪要').map((a) => a.id)).toEqual(['a']);
    expect(slashMatches(inputs, '提纲').map((a) => a.id)).toEqual(['b']);
    expect(insertReference('按 /提 写', 2, 4, '提纲')).toEqual({ text: '按 {{提纲}} 写', caret: 8 });
    expect([appendReference('', 'a'), appendReference('x ', 'a'), appendReference('x', 'a')]).toEqual(['{{a}}', 'x {{a}}', 'x {{a}}']);
  });

  it('opens below the caret line, or above the area near the window bottom', () => {
    expect(slashMenuPosition({ left: 100, top: 200 }, 3, 900)).toEqual({ left: 116, top: 270 });
    expect(slashMenuPosition({ left: 100, top: 700 }, 1, 900)).toEqual({ left: 116, top: 490 });
  });

  it('binds the node outputs a prompt refers to once, by variable or title', () => {
    const nodes: FlowNode[] = [{ id: 'n1', title: '提纲', config: {} }, { id: 'n2', title: '正文', config: {} }];
    const out1 = asset('o1', '提纲', { source: '节点输出', variable: '$F_NODE_N1' }, 'data');
    const out2 = asset('o2', '正文', { subType: 'expected_output', variable: '$F_NODE_N2' }, 'data');
    const prompt = '按 {{ $F_NODE_N1 }} 与 {{提纲}} 和 {{正文}} 写，参考 {{会议纪要.pdf}} 与 {{$F_NODE_GONE}}';
    const first = assetsToLink(prompt, nodes, [out1, out2], []);
    expect([first.link.map((a) => a.id), first.missing]).toEqual([['o1', 'o2'], ['$F_NODE_GONE']]);
    expect(assetsToLink(prompt, nodes, [out1, out2], [{ id: 'o1' }, { id: 'o2' }]).link).toEqual([]);
  });
});

describe('test-run media and item looks', () => {
  it('keeps only the local picture beside a web one, and finds each address once', () => {
    const result = { content: '![a](https://img.example/a.png) 见 https://img.example/a.png 和 "/home/u/out/b.jpg"', files: ['C:\\out\\c.mp4'] };
    expect(collectMedia(result)).toEqual([
      { type: 'image', url: '/home/u/out/b.jpg', local: true },
      { type: 'video', url: 'C:\\out\\c.mp4', local: true },
    ]);
    expect(collectMedia('see https://cdn.example/v.webm and https://gen.example/t/123', ['gen.example'])).toEqual([
      { type: 'video', url: 'https://cdn.example/v.webm', local: false },
      { type: 'image', url: 'https://gen.example/t/123', local: false },
    ]);
    expect(collectMedia('no media at example.png.txt')).toEqual([]);
  });

  it.each([
    [{ type: 'app', name: '表单', metadata: { subType: 'interactive_form' } }, 'ph:chat', true],
    [{ type: 'app', name: 'py', metadata: { subType: '脚本' } }, 'ph:code-simple', true],
    [{ type: 'app', name: 'gen', metadata: { source: 'AI_GEN' } }, 'ph:sparkle', true],
    [{ type: 'logic', name: '判断', metadata: {} }, 'ph:git-branch', false],
    [{ type: 'app', name: '程序', metadata: { icon: 'flows/x/icon.png' } }, 'ph:app-window', false],
  ])('an item of %o shows %s', (a, icon, twoTone) => {
    expect(itemLook({ label: 'old', icon: 'ph:x' }, a)).toEqual({ label: a.name, icon, twoTone });
  });

  it('keeps the label and icon of an item whose asset is gone', () => {
    expect(itemLook({ label: '', icon: 'ph:star' }, undefined)).toEqual({ label: '未知', icon: 'ph:star', twoTone: false });
  });
});

describe('the input groups', () => {
  it('groups inputs in order, sends unknown types to the folders, and skips what lies in a folder', () => {
    const list = [asset('v', 'a.mp4', {}, 'video'), asset('x', 'x.bin', {}, 'file'), asset('p', 'a.pdf', {}, 'pdf'), asset('f', 'sub', { folderPath: '/d' }, 'pdf'), asset('w', 'site', {}, 'folder')];
    expect(inputGroups(list).map((g) => [g.label, g.items.map((a) => a.id)])).toEqual([
      ['文件夹', ['x']],
      ['PDF 文档', ['p']],
      ['网址', ['w']],
      ['视频文件', ['v']],
    ]);
  });
});

describe('replacing a same-name input', () => {
  it('tells an input of another node from one of this node alone, by the stored bindings', async () => {
    const db = await memoryDatabase();
    const { store } = flowWindow(() => db, new EventBus());
    await store.upsertFlow({ id: 'f1', name: 'F' });
    await store.loadFlows();
    for (const id of ['shared', 'own']) await store.saveAsset({ id, flow_id: 'f1', type: 'txt', name: id + '.txt', path: '' });
    await store.bindAssetToNode('f1', 'n1', 'shared');
    await store.bindAssetToNode('f1', 'n2', 'shared');
    await store.bindAssetToNode('f1', 'n1', 'own');
    const rows = await store.fetchFlowNodeAssetBindings('f1');
    expect([boundElsewhere(rows, 'shared', 'n1'), boundElsewhere(rows, 'own', 'n1'), boundElsewhere(rows, 'own', 'n2')]).toEqual([true, false, true]);
  });
});

describe('importing inputs', () => {
  function deps(answer: boolean, elsewhere: string[] = []) {
    const calls: string[] = [];
    const asked: [string, number][] = [];
    let n = 0;
    const d: ImportDeps = {
      flows: {
        saveAsset: async (a) => void calls.push(`save ${a.id} ${a.type} ${a.name} ${JSON.stringify(a.metadata)}`),
        removeAsset: async (id) => void calls.push('remove ' + id),
        bindAssetToNode: async (_f, node, id) => void calls.push(`bind ${node} ${id}`),
        unbindAssetFromNode: async (node, id) => void calls.push(`unbind ${node} ${id}`),
      },
      flowId: 'f1',
      nodeId: 'n1',
      uuid: () => 'new' + ++n,
      now: () => new Date(Date.UTC(2026, 0, 2)),
      classify: (name) => (name.endsWith('.pdf') ? { type: 'pdf' } : { type: 'file' }),
      resolveShortcut: async (p) => (p.endsWith('bad.lnk') ? Promise.reject(new Error('x')) : '/real/app'),
      fileSize: async () => 42,
      confirmReplace: async (name, count) => (asked.push([name, count]), answer),
      usedElsewhere: async (id) => elsewhere.includes(id),
      warn: () => {},
    };
    return { d, calls, asked };
  }
  const existing = [asset('old-a', 'A.pdf'), asset('old-b', 'b.txt')];

  it('asks once for a batch of same-name files; a replaced file another node uses is only unbound here', async () => {
    const { d, calls, asked } = deps(true, ['old-b']);
    expect(await importInputs([{ name: 'a.PDF', path: '/x/a.PDF' }, { name: 'b.txt', path: '/x/b.txt' }, { id: 'kept', name: 'c' }], existing, d)).toBe(3);
    expect(asked).toEqual([['a.PDF', 2]]);
    expect(calls).toEqual([
      'remove old-a',
      'save new1 file a.PDF {"importDate":"2026-01-02T00:00:00.000Z","size":42}',
      'bind n1 new1',
      'unbind n1 old-b',
      'save new2 file b.txt {"importDate":"2026-01-02T00:00:00.000Z","size":42}',
      'bind n1 new2',
      'bind n1 kept',
    ]);
  });

  it('skips the same-name files when refused, and keeps a shortcut path it cannot resolve', async () => {
    const { d, calls } = deps(false);
    expect(await importInputs([{ name: 'a.pdf', path: '/x/a.pdf' }, { name: 'tool.lnk', path: '/x/bad.lnk' }, { name: 'ok.lnk', path: '/x/ok.lnk' }], existing, d)).toBe(2);
    expect(calls.filter((c) => c.startsWith('save')).map((c) => c.split(' ').slice(1, 4).join(' ') + (c.includes('real_path') ? ' real' : ''))).toEqual(['new1 file tool.lnk', 'new2 file ok.lnk real']);
  });
});

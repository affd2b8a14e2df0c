// References in prompts and the input record of a node: the two forms, sections, rendering of a
// node's data container, one scan of the prompt as written, and script application outputs.
import { describe, expect, it } from 'vitest';
import { DataContext, CHAT_API_KEY_MARKER, syncScriptAppOutput, type ScriptOutputStore } from '../../../web/flow/data_context';
import type { DataContainer } from '../../../web/flow/container';

const container = (over: Partial<DataContainer> = {}): DataContainer => ({
  _type: 'data_container',
  variable: '$F_NODE_ABCDEF12',
  nodeId: 'abcdef12-0000',
  nodeIndex: 2,
  nodeTitle: 'Summary',
  executedAt: '2026-01-01T10:00:00+08:00',
  status: 'completed',
  summary: '包含 1份文本(output.md)',
  result: 'body',
  sections: [
    { index: 1, title: 'One', content: 'first' },
    { index: 3, title: 'Three', content: 'third' },
  ],
  files: [],
  nodeDir: '/d/node_2',
  ...over,
});

describe('references', () => {
  const ctx = new DataContext();
  ctx.setVariable('name', 'Ann');
  ctx.setVariable('Summary', container());
  ctx.setVariable('plain', 'whole text');
  ctx.setVariable('nothing', null);
  ctx.setVariable('obj', { a: 1 });
  ctx.setVariable('wrapped', { content: 'inner' });
  ctx.setNodeOutput('abcdef12-0000', 'node out');

  it.each([
    ['{{Report}} and ${Report}', '{{Report}} and '],
    ['{{ name }}/${name}/${ name }', 'Ann/Ann/'],
    ['{{ Summary [3] }}', '[Summary - 段落3: Three]\nthird'],
    ['{{ Summary [2] }}', '[错误: 节点 "Summary" 没有第 2 个段落。可用段落: [1] One, [3] Three]'],
    ['{{Missing[2]}} ${Missing[2]}', '{{Missing[2]}} '],
    ['{{plain[1]}}', 'whole text'],
    ['{{nothing}}|{{obj}}|{{wrapped}}', '|{\n  "a": 1\n}|inner'],
    ['{{$F_NODE_ABCDEF12}} ${$NODE_abcdef12-0000}', 'node out node out'],
    ['', ''],
  ])('%j', (text, want) => {
    expect(ctx.resolveVariables(text)).toBe(want);
  });

  it('a container without sections answers its whole result with a note', () => {
    const c = new DataContext();
    c.setVariable('S', container({ sections: [] }));
    expect(c.resolveVariables('{{S[1]}}')).toBe('[注意: 节点 "Summary" 的内容无分段结构，返回完整内容]\nbody');
  });

  it('reads the prompt once: text an earlier node wrote is not resolved again', () => {
    const c = new DataContext();
    c.setVariable('code', 'echo ${HOME} and `Hello ${name}!` {{name}}');
    c.setVariable('name', 'Ann');
    expect(c.resolveVariables('Run: {{code}} for ${name}')).toBe('Run: echo ${HOME} and `Hello ${name}!` {{name}} for Ann');
    expect(c.resolveVariables('${code}')).toBe('echo ${HOME} and `Hello ${name}!` {{name}}');
  });

  it('renders a container with its files grouped by type in order of first appearance', () => {
    const c = container({
      sections: [],
      files: [
        { name: 'a.png', type: 'image', path: '/d/a.png' },
        { name: 'output.md', type: 'text', ext: 'md', path: '/d/output.md' },
        { name: 'b.png', type: 'image', path: '/d/b.png' },
        { name: 'x.bin', type: 'blob', path: '/d/x.bin' },
      ],
    });
    const ctx2 = new DataContext();
    ctx2.setVariable('S', c);
    expect(ctx2.resolveVariables('{{S}}').split('\n')).toEqual([
      '[节点产出: Summary]',
      '📋 总览: 包含 1份文本(output.md)',
      '📝 输出结果:',
      'body',
      '📁 产出文件清单 (共4个):',
      '  图片文件 (2个):',
      '    1. a.png → /d/a.png',
      '    2. b.png → /d/b.png',
      '  文本文件 (1个):',
      '    1. output.md → /d/output.md',
      '  blob文件 (1个):',
      '    1. x.bin → /d/x.bin',
      '📂 节点目录: /d/node_2',
    ]);
  });
});

describe('input record', () => {
  const flow = { id: 'f1', name: 'F', canvas_data: '{}', flow_config: { shortId: 'K7Q2ZP', rules: 'stored rules' } };

  it('resolves the prompt and names the flow folder, the title and the rules', async () => {
    const ctx = new DataContext({ flow: (id) => (id === 'f1' ? flow : undefined) });
    ctx.setVariable('x', 'X');
    ctx.setVariable('$ASSETS_n1', []);
    ctx.setVariable('kbProjectId', 'kb_1');
    const node = { id: 'n1', config: { actionType: 'qa', prompt: 'use {{x}}', advancedConfig: { nodeRules: 'nr' } } };
    expect(await ctx.prepareInput(node, 'f1')).toEqual({
      prompt: 'use X',
      config: node.config,
      actionType: 'qa',
      nodeTitle: '未命名节点',
      nodeRules: 'nr',
      flowId: 'flow_K7Q2ZP',
      rules: 'stored rules',
      assets: [],
      kbProjectId: 'kb_1',
    });
    const unknown = await ctx.prepareInput({ id: 'n2', title: 'T', config: {} }, 'abcdef99-1', undefined, 'engine rules');
    expect(unknown).toMatchObject({ nodeTitle: 'T', flowId: 'flow_ABCDEF', rules: 'engine rules' });
  });

  it('gives a script node without a prompt its loaded outputs, and a chat application its config only when embedded', async () => {
    const ctx = new DataContext({ activeProvider: async () => ({ baseUrl: 'https://api.example.com/v1/', defaultModel: 'm1' }) });
    ctx.setVariable('$F_NODE_AAAA', 'first output');
    const chat = (embed: boolean) => ({ id: 'c', metadata: JSON.stringify({ interactionConfig: { interactionType: 'chat', config: { embedToHtml: embed, systemPrompt: 'sp' } } }) });
    ctx.setVariable('$ASSETS_s1', [{ id: 'o', metadata: { subType: 'actual_output', variable: '$F_NODE_AAAA' } }, chat(false)]);
    const script = await ctx.prepareInput({ id: 's1', config: { actionType: 'script' } }, null);
    expect(script.prompt).toBe('first output');
    expect(script.chatConfig).toBeUndefined();
    ctx.setVariable('$ASSETS_s1', [chat(true)]);
    expect((await ctx.prepareInput({ id: 's1', config: {} }, null)).chatConfig).toEqual({
      systemPrompt: 'sp',
      kbProjectId: null,
      ragEnabled: false,
      ragTopK: 5,
      welcomeMessage: '',
      usePageContent: true,
      apiEndpoint: 'https://api.example.com/chat/completions',
      apiKey: CHAT_API_KEY_MARKER,
      model: 'm1',
    });
  });
});

describe('script application output', () => {
  it('publishes the result under its names and keeps one output record per application', async () => {
    const saved: Parameters<ScriptOutputStore['saveAsset']>[0][] = [];
    const assets = [{ id: 'app12345-x', name: '脚本： Cleaner 输出数据', path: '', metadata: {} }];
    const store: ScriptOutputStore = {
      fetchFlowAssets: async () => assets,
      saveAsset: async (a) => {
        saved.push(a);
        assets.push({ ...a });
      },
    };
    const ctx = new DataContext();
    await syncScriptAppOutput(ctx, store, 'f1', 'app12345-x', undefined, () => 'rec1');
    await syncScriptAppOutput(ctx, store, 'f1', 'app12345-x', { n: 2 }, () => 'rec2');
    await syncScriptAppOutput(ctx, store, null, 'app12345-x', 'ignored');
    expect([ctx.getVariable('$SCRIPT_APP12345'), ctx.getVariable('Cleaner'), ctx.getVariable('脚本：Cleaner')]).toEqual([{ n: 2 }, { n: 2 }, { n: 2 }]);
    expect(saved.map((s) => s.id)).toEqual(['rec1', 'rec1']);
    expect(saved[0]).toMatchObject({ type: 'data', name: '脚本：Cleaner', metadata: { source: '脚本输出', subType: 'script_output', sourceAppId: 'app12345-x', variable: '$SCRIPT_APP12345', lastResult: null } });
  });
});

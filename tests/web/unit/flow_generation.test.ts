// Flow generation from one sentence: the model's answer read (fences, raw line breaks, cut-off
// JSON), the draft checked strictly, web sources split into collectors and an aggregator, and the
// draft applied to a real user database, or nothing at all when a step fails.
import { beforeEach, describe, expect, it } from 'vitest';
import { extractDraft, EXTRACT_ERRORS } from '../../../web/flow/generation/extract';
import { generateFlowFromPrompt, type GenerationDeps } from '../../../web/flow/generation/generate';
import { draftSummary, validateDraft } from '../../../web/flow/generation/validate';
import { createWorkflowStore } from '../../../web/flow/workflow_store';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow, type Window } from './support/flow_fixture';

const node = (title: string, prompt: string, extra: Record<string, unknown> = {}) => ({ title, config: { actionType: 'semantic', prompt, ...extra } });
const draft = (nodes: unknown[], resources: unknown[] = []) => ({ name: '新闻周报', description: '汇总新闻', category: '办公', nodes, resources });
const url = (name: string, address: string, ...bound: string[]) => ({ type: 'url', name, metadata: { url: address, boundNodeTitles: bound } });
const steps = (n: number) => ({ steps: Array.from({ length: n }, () => ({ skill: 'sys.echo', parameters: { text: 'x' } })) });
const check = (d: unknown) => validateDraft(d, { assets: [] });

describe('reading the answer', () => {
  it('reads a fenced answer with raw line breaks inside a prompt', () => {
    const answer = '```json\n{"name":"N","nodes":[{"title":"A","config":{"prompt":"第一行\n第二行\t尾"}}]}\n```';
    expect(extractDraft(answer)).toEqual({ name: 'N', nodes: [{ title: 'A', config: { prompt: '第一行\n第二行\t尾' } }] });
  });

  it.each([
    ['', EXTRACT_ERRORS.empty],
    ['我无法完成这个请求。', EXTRACT_ERRORS.noJson],
    ['好的：{"name":"N","nodes":[{"title":"A"', EXTRACT_ERRORS.incomplete],
    ['{"name": N}', EXTRACT_ERRORS.invalid],
  ])('refuses %j', (answer, message) => {
    expect(() => extractDraft(answer)).toThrow(message);
  });

  it('takes the first object to its own closing brace, braces inside strings ignored', () => {
    expect(extractDraft('前言 {"a":"}{","b":{"c":1}} 后记 {"x":2}')).toEqual({ a: '}{', b: { c: 1 } });
  });
});

describe('checking the draft', () => {
  it.each([
    ['a script node', draft([node('A', 'p', { actionType: 'script' })]), '节点「A」尝试使用不允许自动创建的执行类型：script'],
    ['a browser node on a private host', draft([node('A', 'p', { actionType: 'browser', browserUrl: 'http://192.168.1.8/admin' })]), '资源 URL 不允许访问本机或内网地址：http://192.168.1.8/admin'],
    ['a mapped loopback address', draft([node('A', '{{页}}')], [url('页', 'http://[::ffff:127.0.0.1]:9507/', 'A')]), '资源 URL 不允许访问本机或内网地址：'],
    ['a file address', draft([node('A', 'p')], [url('页', 'file:///etc/passwd', 'A')]), '资源 URL 仅支持 http/https：file:///etc/passwd'],
    ['a plan of 9 steps', draft([node('采集', 'p', { pinnedPlan: steps(9) })]), '节点「采集」的固定执行计划包含 9 步，请拆分为多个节点'],
    ['a plan of 31 steps', draft([node('采集', 'p', { pinnedPlan: steps(31) })]), '节点「采集」的固定执行计划步骤过多，请拆分为多个节点'],
    ['a reference to a later node', draft([node('A', '读取 {{B}}'), node('B', 'p')]), '节点「A」只能引用其之前节点的输出：「B」'],
    ['a reference to nothing', draft([node('A', '读取 {{天气}}')]), '节点「A」引用了未声明的数据「天气」'],
    ['a resource used but not bound', draft([node('A', 'p'), node('B', '{{页}}')], [url('页', 'https://example.org/', 'A')]), '节点「B」引用资源「页」，但资源未绑定到该节点'],
    ['a deleting skill', draft([node('清理', 'p', { pinnedPlan: { steps: [{ skill: 'fs.delete', parameters: {} }] } })]), '节点「清理」尝试固定高风险技能「fs.delete」，请由用户手动配置'],
    ['an unknown skill', draft([node('采集', 'p', { pinnedPlan: { steps: [{ skill: 'net.scan', parameters: {} }] } })]), '节点「采集」尝试固定未授权技能「net.scan」'],
    ['a step result outside the plan', draft([node('采集', '看 {{STEP_1_RESULT.content}}', { pinnedPlan: steps(1) })]), '节点「采集」的指令引用了不存在的固定计划步骤：STEP_1_RESULT'],
    ['twice the same title', draft([node('A', 'p'), node('A', 'q')]), '节点标题「A」重复，无法建立唯一的数据引用'],
    ['an asset that is not in the repository', draft([node('A', 'p')], [{ type: 'existing_asset', name: '表', assetId: 'nope', metadata: { boundNodeTitles: ['A'] } }]), '资源「表」引用的资产不存在或不可访问'],
    ['a local app without an app asset', draft([node('A', 'p', { actionType: 'local_app' })]), '本地应用节点「A」必须绑定资源仓库中已有的应用资产'],
    ['no nodes', draft([]), 'AI 生成结果至少需要包含一个可执行节点'],
  ])('refuses %s', (_, d, message) => {
    expect(() => check(d)).toThrow(message);
  });

  it('keeps a public browser page, rewrites plan placeholders and drops the plan a summary node cannot pin', () => {
    const d = check(
      draft([
        node('打开', 'p', { actionType: 'browser', browserUrl: 'https://Example.org' }),
        node('抓取', '整理 {{STEP_0_RESULT.content}} 与 {{PREVIOUS_RESULT}}', { pinnedPlan: { steps: [{ skill: 'web.fetch_content', parameters: { url: 'https://example.org/' } }] } }),
        node('汇总报告', '基于 {{STEP_0_RESULT}}', { pinnedPlan: steps(31) }),
      ]),
    );
    expect(d.nodes[0]!.config.browserUrl).toBe('https://example.org/');
    expect(d.nodes[1]!.config.prompt).toBe('整理 固定计划第 1 步的执行结果 与 固定计划上一步的执行结果');
    expect(d.nodes[1]!.config.pinnedPlan?.promptSnapshot).toBe(d.nodes[1]!.config.prompt);
    expect(d.nodes[2]!.config.pinnedPlan).toBeUndefined();
    expect(d.nodes[2]!.config.prompt).toBe('基于 前置采集步骤 1 的执行结果');
  });

  it('splits a node reading three pages into three collectors and an aggregator', () => {
    const d = check(draft([node('汇总', '对比 {{官网 新闻}}、{{博客}} 和 {{论坛}}')], [url('官网 新闻', 'https://a.example/', '汇总'), url('博客', 'https://b.example/', '汇总'), url('论坛', 'https://c.example/', '汇总')]));
    expect(d.nodes.map((n) => n.title)).toEqual(['采集官网新闻', '采集博客', '采集论坛', '汇总']);
    expect(d.nodes[0]!.config.pinnedPlan?.steps).toEqual([{ skill: 'web.fetch_content', parameters: { url: '{{官网 新闻}}', maxLength: 20000 }, rationale: '抓取「官网 新闻」网页正文，作为后续汇总的独立来源' }]);
    expect(d.resources.map((r) => r.boundNodeTitles)).toEqual([['采集官网新闻'], ['采集博客'], ['采集论坛']]);
    const agg = d.nodes[3]!.config.prompt;
    expect(agg.startsWith('对比 来源「官网 新闻」的采集结果、来源「博客」的采集结果 和 来源「论坛」的采集结果\n\n请综合以下各来源采集结果')).toBe(true);
    expect(agg.endsWith('\n\n{{采集官网新闻}}\n\n{{采集博客}}\n\n{{采集论坛}}')).toBe(true);
  });

  it('summarises a draft for confirmation', () => {
    const d = check(draft([node('抓取', 'p', { pinnedPlan: steps(2) }), node('写作', '{{抓取}}')]));
    expect(draftSummary(d, 4)).toBe('AI 已生成工作流草稿「新闻周报」：\n\n1. 抓取 (semantic，固定计划 2 步)\n2. 写作 (semantic)\n\n资源绑定：0 项。\n将替换当前已有的 4 个节点。\n\n确认应用此草稿吗？');
  });
});

describe('applying a draft', () => {
  let db: MemoryDatabase;
  let list: Window;
  let answer: string;
  let n: number;

  const threeNodes = JSON.stringify(
    draft([node('抓取新闻', '读取 {{新闻页}} 的正文'), node('提炼要点', '从 {{抓取新闻}} 提炼三条要点'), node('撰写周报', '根据 {{STEP_2_OUTPUT}} 写周报')], [url('新闻页', 'https://news.example.org/today', '抓取新闻')]),
  );

  function setup() {
    const wf = createWorkflowStore({
      flows: () => list.store,
      dbOpen: () => true,
      userDataPath: () => '/data/u1',
      files: { exists: async () => false, mkdir: async () => {}, remove: async () => {}, writeFile: async () => {}, readFile: async () => new Uint8Array() },
      pickImage: async () => null,
      message: async () => {},
      toast: () => {},
      storage: () => null,
    })();
    const deps: GenerationDeps = {
      workflow: () => wf,
      flows: () => list.store,
      chat: async () => answer,
      skills: () => [{ name: 'web.fetch_content', description: '抓取网页正文', category: '网络获取（网页抓取/下载）' }],
      uuid: () => `u${++n}`,
      localProvider: () => false,
    };
    return { wf, deps };
  }
  const dump = async () => ({
    flows: await db.select('SELECT id, name, canvas_data FROM flows ORDER BY id'),
    assets: await db.select('SELECT id, node_id, type, name, path FROM assets ORDER BY id'),
    bindings: await db.select('SELECT node_id, asset_id, bind_type FROM node_assets ORDER BY node_id, asset_id'),
  });

  beforeEach(async () => {
    db = await memoryDatabase();
    list = flowWindow(() => db, new EventBus());
    n = 0;
    answer = '```json\n' + threeNodes + '\n```';
    list.answers.delete_resource = () => 'ok';
  });

  it('writes three nodes, their planned outputs, the upstream bindings and the page', async () => {
    const { wf, deps } = setup();
    const said: string[] = [];
    expect(await generateFlowFromPrompt(deps, '每天汇总新闻写周报', (t) => said.push(t))).toBe(true);
    expect(said).toEqual(['正在调用 AI 模型...', '正在解析 AI 返回内容...', '正在配置图标与主题色...', '正在创建节点...', '正在应用工作流草稿...', '草稿已应用完成']);
    expect(wf.nodes.map((x) => x.title)).toEqual(['抓取新闻', '提炼要点', '撰写周报']);
    expect((wf.nodes[2]!.config as { prompt: string }).prompt).toBe('根据 {{提炼要点}} 写周报');
    const { flows, assets, bindings } = await dump();
    expect(flows).toHaveLength(1);
    expect(assets.filter((a) => a.type === 'data').map((a) => a.name)).toEqual(expect.arrayContaining(['抓取新闻', '提炼要点', '撰写周报']));
    const page = assets.find((a) => a.type === 'url')!;
    expect(page.path).toBe('https://news.example.org/today');
    const ids = wf.nodes.map((x) => String(x.id));
    const out = (i: number) => assets.find((a) => a.node_id === ids[i] && a.type === 'data')!.id;
    expect(bindings).toEqual(expect.arrayContaining([
      { node_id: ids[0], asset_id: page.id, bind_type: 'input' },
      { node_id: ids[1], asset_id: out(0), bind_type: 'input' },
      { node_id: ids[2], asset_id: out(1), bind_type: 'input' },
    ]));
    expect(bindings).toHaveLength(3);
  });

  it('replaces an earlier generation and leaves the database as it was when a binding fails', async () => {
    const { wf, deps } = setup();
    await generateFlowFromPrompt(deps, '第一次');
    const before = await dump();
    const nodes = JSON.stringify(wf.nodes);
    const bind = list.store.bindAssetToNode;
    let calls = 0;
    list.store.bindAssetToNode = async (...a) => {
      if (++calls === 3) throw new Error('disk I/O error');
      return bind(...a);
    };
    await expect(generateFlowFromPrompt(deps, '第二次')).rejects.toThrow('disk I/O error');
    expect(await dump()).toEqual(before);
    expect(JSON.stringify(wf.nodes)).toBe(nodes);

    list.store.bindAssetToNode = bind;
    await generateFlowFromPrompt(deps, '第三次');
    const after = await dump();
    expect(after.assets.filter((a) => a.type === 'url')).toHaveLength(1);
    expect(after.assets.filter((a) => a.type === 'data')).toHaveLength(3);
    expect(after.bindings).toHaveLength(3);
  });

  it('changes nothing for a refused draft, an invalid one, or a blank sentence', async () => {
    const { wf, deps } = setup();
    expect(await generateFlowFromPrompt(deps, '  ')).toBe(false);
    expect(await generateFlowFromPrompt(deps, '写周报', undefined, { confirmDraft: () => false })).toBe(false);
    answer = JSON.stringify(draft([node('A', 'p', { pinnedPlan: steps(9) })]));
    await expect(generateFlowFromPrompt(deps, '写周报')).rejects.toThrow('节点「A」的固定执行计划包含 9 步，请拆分为多个节点');
    expect(wf.nodes).toEqual([]);
    expect(await dump()).toEqual({ flows: [], assets: [], bindings: [] });
  });
});

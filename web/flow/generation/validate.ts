// A model's flow draft checked before anything is applied: only the allowed node kinds, public
// addresses, safe pinned skills, references only to earlier nodes and to bound resources. Nodes
// that read several web pages are split into one collector per page and an aggregator.
import { publicUrl } from '../public_address';

export const ALLOWED_ACTION_TYPES = ['semantic', 'qa', 'analysis', 'custom', 'browser', 'local_app'] as const;
export const CATEGORIES = ['自动化', '数据处理', '办公', 'AI', '通讯', '媒体'] as const;
const AI_KINDS = ['semantic', 'analysis', 'qa', 'custom'];
const SUMMARY_WORDS = ['汇总', '总结', '综合', '聚合', '分析', '摘要', '报告', '整理', '提炼'];
export const MAX_PARSED_STEPS = 30;
export const MAX_NODE_STEPS = 8;

export const BUILTIN_PLAN_SKILLS = new Set([
  'agent.analyze_resource', 'web.fetch_content', 'web.multi_fetch', 'data.json_transform', 'data.csv_process', 'data.excel_process',
  'ai.text_analyze', 'ai.summarize', 'knowledge.query', 'fs.read', 'fs.search', 'fs.info', 'fs.exists', 'fs.list_dir',
  'fs.folder_summary', 'fs.disk_usage', 'fs.list_archive', 'parse.pdf', 'parse.word', 'parse.excel', 'parse.ppt', 'parse.epub',
  'parse.html', 'parse.ocr', 'doc.generate_word', 'doc.generate_pdf', 'doc.generate_markdown', 'doc.generate_excel', 'sys.echo',
  'sys.clipboard_get', 'sys.get_browser_url',
]);
export const REFUSED_PLAN_SKILLS = new Set([
  'script.run_powershell', 'fs.delete', 'fs.batch_delete', 'fs.move', 'fs.batch_move', 'fs.batch_rename', 'fs.organize',
  'app.uninstall', 'app.deep_clean', 'sys.kill_app', 'input.type', 'input.key', 'input.shortcut', 'input.mouse_move',
  'input.mouse_click', 'input.mouse_double_click', 'input.mouse_scroll', 'input.mouse_click_at', 'input.mouse_double_click_at',
  'input.hold_key',
]);

export interface ReusableAsset {
  id: string;
  name: string;
  type: string;
}

export interface PlanStep {
  skill: string;
  skillType?: string;
  parameters: Record<string, unknown>;
  [key: string]: unknown;
}

export interface PinnedPlan {
  steps: PlanStep[];
  originalPrompt?: string;
  promptSnapshot?: string;
  savedAt?: string;
  [key: string]: unknown;
}

export interface DraftNode {
  title: string;
  config: {
    actionType: string;
    prompt: string;
    browserUrl?: string;
    enableOcrFallback?: true;
    pinnedPlan?: PinnedPlan;
    [key: string]: unknown;
  };
}

export interface DraftResource {
  type: 'url' | 'existing_asset';
  name: string;
  assetId?: string;
  url?: string;
  description: string;
  boundNodeTitles: string[];
}

export interface FlowDraft {
  name: string;
  description: string;
  category: string;
  icon?: string;
  nodes: DraftNode[];
  resources: DraftResource[];
}

export interface ValidationContext {
  assets: readonly ReusableAsset[];
  // The registry's safety level of a skill, when it knows the skill.
  safetyOf?(skill: string): string | undefined;
  now?(): Date;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const fail = (message: string): never => {
  throw new Error(message);
};
const required = (v: unknown, label: string) => text(v) || fail(label + '不能为空');

// The normalised address when it may be fetched; the error names why not.
export function checkPublicUrl(address: string): string {
  let parsed: URL;
  try {
    parsed = new URL(address);
  } catch {
    return fail('资源 URL 无效：' + address);
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') fail('资源 URL 仅支持 http/https：' + address);
  const ok = publicUrl(address);
  if (!ok) fail('资源 URL 不允许访问本机或内网地址：' + address);
  return ok!.href;
}

// Every "{{…}}" name in a text (blanks trimmed).
export function referenceNames(s: string): string[] {
  return [...s.matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].map((m) => m[1]!);
}

const STEP_RESULT = /\{\{\s*STEP_(\d+)_RESULT[^{}]*\}\}/g;
const PREVIOUS_RESULT = /\{\{\s*PREVIOUS_RESULT[^{}]*\}\}/g;

function copyJson(v: unknown): unknown {
  try {
    const s = JSON.stringify(v);
    return s === undefined ? undefined : JSON.parse(s);
  } catch {
    return undefined;
  }
}

function checkPlan(title: string, prompt: string, raw: unknown, ctx: ValidationContext): { plan: PinnedPlan; prompt: string } {
  if (!isObject(raw)) fail(`节点「${title}」的固定执行计划无效`);
  const holder = isObject((raw as Record<string, unknown>).plan) ? ((raw as Record<string, unknown>).plan as Record<string, unknown>) : (raw as Record<string, unknown>);
  const steps = holder.steps;
  if (!Array.isArray(steps) || steps.length === 0) fail(`节点「${title}」的固定执行计划至少需要包含一个步骤`);
  const list = steps as unknown[];
  if (list.length > MAX_PARSED_STEPS) fail(`节点「${title}」的固定执行计划步骤过多，请拆分为多个节点`);
  const checked: PlanStep[] = list.map((step, k) => {
    const label = `节点「${title}」的固定计划第 ${k + 1} 步`;
    if (!isObject(step) || !text(step.skill)) return fail(label + '无效');
    const s = step as Record<string, unknown>;
    if (!isObject(s.parameters)) fail(label + '的参数必须是对象');
    const parameters = copyJson(s.parameters);
    if (!isObject(parameters)) fail(label + '的参数必须是可序列化的 JSON 对象');
    const skill = text(s.skill);
    if (s.skillType !== 'custom_script') {
      if (REFUSED_PLAN_SKILLS.has(skill)) fail(`节点「${title}」尝试固定高风险技能「${skill}」，请由用户手动配置`);
      if (ctx.safetyOf?.(skill) === 'dangerous') fail(`节点「${title}」尝试固定危险技能「${skill}」，请由用户手动确认后再配置`);
      if (!BUILTIN_PLAN_SKILLS.has(skill)) fail(`节点「${title}」尝试固定未授权技能「${skill}」`);
    }
    return { ...s, skill, parameters: parameters as Record<string, unknown> };
  });
  const rewritten = prompt
    .replace(STEP_RESULT, (_, i: string) => {
      const n = Number(i);
      if (n >= checked.length) fail(`节点「${title}」的指令引用了不存在的固定计划步骤：STEP_${i}_RESULT`);
      return `固定计划第 ${n + 1} 步的执行结果`;
    })
    .replace(PREVIOUS_RESULT, '固定计划上一步的执行结果');
  const savedAt = (ctx.now?.() ?? new Date()).toISOString();
  return { plan: { ...holder, steps: checked, originalPrompt: rewritten, promptSnapshot: rewritten, savedAt }, prompt: rewritten };
}

function checkNode(raw: unknown, i: number, ctx: ValidationContext): DraftNode {
  if (!isObject(raw) || !isObject(raw.config)) return fail(`第 ${i} 个节点配置无效`);
  const title = required(raw.title, `第 ${i} 个节点标题`);
  const config = { ...(raw.config as Record<string, unknown>) };
  const actionType = text(config.actionType) || 'semantic';
  if (!(ALLOWED_ACTION_TYPES as readonly string[]).includes(actionType)) fail(`节点「${title}」尝试使用不允许自动创建的执行类型：${actionType}`);
  let prompt = required(config.prompt, `节点「${title}」的指令`);
  const out: DraftNode['config'] = { ...config, actionType, prompt };
  delete out.pinnedPlan;
  delete out.enableOcrFallback;
  if (actionType === 'browser') out.browserUrl = checkPublicUrl(text(config.browserUrl));
  if (config.enableOcrFallback === true) out.enableOcrFallback = true;
  if (config.pinnedPlan !== undefined && config.pinnedPlan !== null) {
    try {
      const checked = checkPlan(title, prompt, config.pinnedPlan, ctx);
      out.pinnedPlan = checked.plan;
      prompt = checked.prompt;
    } catch (e) {
      // A summary node keeps its job without the plan it could not pin.
      const summarises = AI_KINDS.includes(actionType) && SUMMARY_WORDS.some((w) => title.includes(w) || prompt.includes(w));
      if (!summarises) throw e;
      prompt = prompt.replace(STEP_RESULT, (_, n: string) => `前置采集步骤 ${Number(n) + 1} 的执行结果`).replace(PREVIOUS_RESULT, '前置步骤的执行结果');
    }
  }
  out.prompt = prompt;
  return { title, config: out };
}

function checkResource(raw: unknown, i: number, titles: Set<string>, ctx: ValidationContext): DraftResource {
  if (!isObject(raw)) return fail(`第 ${i} 个资源声明无效`);
  const meta = isObject(raw.metadata) ? raw.metadata : {};
  const name = required(raw.name, `第 ${i} 个资源名称`);
  const type = raw.type;
  if (type !== 'url' && type !== 'existing_asset') fail(`资源「${name}」不能由 AI 自动创建：仅支持 URL 或复用已有资产`);
  const bound = (Array.isArray(meta.boundNodeTitles) ? meta.boundNodeTitles : []).map(text).filter(Boolean);
  if (!bound.length) fail(`资源「${name}」必须绑定至少一个使用它的节点`);
  for (const t of bound) if (!titles.has(t)) fail(`资源「${name}」引用了不存在的节点「${t}」`);
  const res: DraftResource = { type: type as DraftResource['type'], name, description: text(meta.description), boundNodeTitles: [...new Set(bound)] };
  if (type === 'existing_asset') {
    const id = text(raw.assetId) || text(meta.assetId);
    if (!ctx.assets.some((a) => a.id === id)) fail(`资源「${name}」引用的资产不存在或不可访问`);
    res.assetId = id;
  } else res.url = checkPublicUrl(text(meta.url) || text(raw.url));
  return res;
}

const COLLECT_PROMPT = (name: string) => `读取资源「${name}」的网页内容，提取标题、发布时间、核心事实、关键观点和可用性状态。若网页为空或抓取失败，请明确输出 empty/failed 及原因，不要编造内容。`;
const AGGREGATE_TEXT = '请综合以下各来源采集结果，输出结构化汇总。必须说明成功来源数、空内容来源数、失败来源数和失败原因；只基于实际采集结果分析，不要把部分来源伪装成完整覆盖。';

const refersTo = (name: string) => new RegExp('\\{\\{\\s*' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\s*\\}\\}', 'g');

// One collector per web page a node reads, then the node itself as the aggregator.
function fanOut(nodes: DraftNode[], resources: DraftResource[]): DraftNode[] {
  if (resources.length < 2) return nodes;
  const taken = new Set(nodes.map((n) => n.title));
  const out: DraftNode[] = [];
  for (const node of nodes) {
    const urls = resources.filter((r) => r.type === 'url' && r.boundNodeTitles.includes(node.title));
    if (urls.length < 2) {
      out.push(node);
      continue;
    }
    const collectors: string[] = [];
    let prompt = node.config.prompt;
    for (const r of urls) {
      const base = ('采集' + r.name.replace(/\s+/g, '')).slice(0, 24) || '采集来源';
      let title = base;
      for (let k = 2; taken.has(title); k++) title = base + k;
      taken.add(title);
      collectors.push(title);
      out.push({
        title,
        config: {
          actionType: 'semantic',
          prompt: COLLECT_PROMPT(r.name),
          pinnedPlan: { steps: [{ skill: 'web.fetch_content', parameters: { url: `{{${r.name}}}`, maxLength: 20000 }, rationale: `抓取「${r.name}」网页正文，作为后续汇总的独立来源` }] },
        },
      });
      r.boundNodeTitles = r.boundNodeTitles.map((t) => (t === node.title ? title : t));
      prompt = prompt.replace(refersTo(r.name), `来源「${r.name}」的采集结果`);
    }
    const config = { ...node.config, actionType: AI_KINDS.includes(node.config.actionType) ? node.config.actionType : 'semantic' };
    delete config.pinnedPlan;
    config.prompt = [prompt, AGGREGATE_TEXT, ...collectors.map((t) => `{{${t}}}`)].join('\n\n');
    out.push({ title: node.title, config });
  }
  return out;
}

function checkReferences(nodes: DraftNode[], resources: DraftResource[], ctx: ValidationContext): void {
  const position = new Map(nodes.map((n, i) => [n.title, i]));
  const byName = new Map(resources.map((r) => [r.name, r]));
  nodes.forEach((node, i) => {
    const check = (name: string, inPlan: boolean) => {
      if (name.startsWith('$')) return;
      if (inPlan && (name.startsWith('PREVIOUS_RESULT') || /^STEP_\d+_RESULT/.test(name))) return;
      const res = byName.get(name);
      if (res) {
        if (!res.boundNodeTitles.includes(node.title)) fail(`节点「${node.title}」引用资源「${name}」，但资源未绑定到该节点`);
        return;
      }
      const step = /^STEP_(\d+)_OUTPUT$/i.exec(name);
      if (step) {
        const n = Number(step[1]);
        if (n < 1 || n > i) fail(`节点「${node.title}」引用了无效的上游步骤「${name}」`);
        return;
      }
      const at = position.get(name);
      if (at === undefined) fail(`节点「${node.title}」引用了未声明的数据「${name}」`);
      if (at! >= i) fail(`节点「${node.title}」只能引用其之前节点的输出：「${name}」`);
    };
    for (const name of referenceNames(node.config.prompt)) check(name, false);
    for (const step of node.config.pinnedPlan?.steps ?? []) {
      const strings: string[] = [];
      JSON.stringify(step.parameters, (_, v) => (typeof v === 'string' && strings.push(v), v));
      for (const s of strings) for (const name of referenceNames(s)) check(name, true);
      if (step.skillType === 'custom_script' && !ctx.assets.some((a) => (a.id === step.skill || a.name === step.skill) && ['app', 'application', 'script'].includes(a.type)))
        fail(`节点「${node.title}」引用的脚本应用「${step.skill}」不存在或不可访问`);
    }
  });
}

export function validateDraft(raw: unknown, ctx: ValidationContext): FlowDraft {
  if (!isObject(raw)) return fail('AI 未返回有效的工作流对象');
  const name = required(raw.name, '工作流名称');
  const description = required(raw.description, '工作流描述');
  const category = (CATEGORIES as readonly string[]).includes(text(raw.category)) ? text(raw.category) : '办公';
  const rawNodes = Array.isArray(raw.nodes) ? raw.nodes : [];
  if (!rawNodes.length) fail('AI 生成结果至少需要包含一个可执行节点');
  let nodes = rawNodes.map((n, i) => checkNode(n, i + 1, ctx));
  const titles = new Set<string>();
  for (const n of nodes) {
    if (titles.has(n.title)) fail(`节点标题「${n.title}」重复，无法建立唯一的数据引用`);
    titles.add(n.title);
  }
  const resources = (Array.isArray(raw.resources) ? raw.resources : []).map((r, i) => checkResource(r, i + 1, titles, ctx));
  nodes = fanOut(nodes, resources);
  for (const n of nodes) {
    const k = n.config.pinnedPlan?.steps.length ?? 0;
    if (k > MAX_NODE_STEPS) fail(`节点「${n.title}」的固定执行计划包含 ${k} 步，请拆分为多个节点`);
  }
  if (new Set(resources.map((r) => r.name)).size !== resources.length) fail('资源名称不能重复，否则节点无法确定引用的输入资产');
  checkReferences(nodes, resources, ctx);
  const bound = (title: string) => resources.filter((r) => r.type === 'existing_asset' && r.boundNodeTitles.includes(title));
  for (const n of nodes)
    if (n.config.actionType === 'local_app' && !bound(n.title).some((r) => ['app', 'application', 'exe', 'lnk'].includes(ctx.assets.find((a) => a.id === r.assetId)?.type ?? '')))
      fail(`本地应用节点「${n.title}」必须绑定资源仓库中已有的应用资产`);
  const icon = text(raw.icon);
  return { name, description, category, ...(icon ? { icon } : {}), nodes, resources };
}

// The text a confirmation dialog shows for a draft.
export function draftSummary(draft: FlowDraft, existingNodes: number): string {
  const lines = draft.nodes.map((n, i) => {
    const k = n.config.pinnedPlan?.steps.length;
    return `${i + 1}. ${n.title} (${n.config.actionType}${k ? `，固定计划 ${k} 步` : ''})`;
  });
  const replace = existingNodes > 0 ? `\n将替换当前已有的 ${existingNodes} 个节点。` : '';
  return `AI 已生成工作流草稿「${draft.name}」：\n\n${lines.join('\n')}\n\n资源绑定：${draft.resources.length} 项。${replace}\n\n确认应用此草稿吗？`;
}

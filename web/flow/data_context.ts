// The values of one run under the names later nodes refer to, the two reference forms a prompt
// may hold ("{{name}}" kept when unknown, "${name}" emptied), their "[N]" section variants, and
// the input record of a node.
import { Logger } from '../pages/runtime/logger';
import { isDataContainer, nodeVariable, type DataContainer } from './container';
import { flowFolderName, isPlainObject, parseMeta, type FlowEntry, type FlowNode } from './record';

const FILE_GROUP_LABELS: Record<string, string> = { text: '文本文件', image: '图片文件', video: '视频文件', audio: '音频文件' };
export const CHAT_API_KEY_MARKER = '__CJKYBCWW_HYPYLL_VJHNXD_OASHNW__';
export const UNNAMED_NODE = '未命名节点';

function json(v: unknown): string {
  try {
    return JSON.stringify(v, null, 2) ?? String(v);
  } catch {
    return String(v);
  }
}

export function renderContainer(c: DataContainer): string {
  const lines = [`[节点产出: ${c.nodeTitle || c.nodeId}]`];
  if (c.summary) lines.push(`📋 总览: ${c.summary}`);
  if (typeof c.result === 'string' && c.result.trim()) lines.push('📝 输出结果:', c.result);
  const sections = Array.isArray(c.sections) ? c.sections : [];
  if (sections.length) {
    lines.push('📑 可用段落 (使用 {{变量名[N]}} 引用特定段落):');
    for (const s of sections) lines.push(`  [${s.index}] ${s.title}`);
  }
  const files = Array.isArray(c.files) ? c.files : [];
  if (files.length) {
    lines.push(`📁 产出文件清单 (共${files.length}个):`);
    const groups = new Map<string, typeof files>();
    for (const f of files) {
      const t = f.type || 'other';
      if (!groups.has(t)) groups.set(t, []);
      groups.get(t)!.push(f);
    }
    for (const [t, list] of groups) {
      lines.push(`  ${FILE_GROUP_LABELS[t] ?? t + '文件'} (${list.length}个):`);
      list.forEach((f, i) => lines.push(`    ${i + 1}. ${f.name} → ${f.path}`));
    }
  }
  if (c.nodeDir) lines.push(`📂 节点目录: ${c.nodeDir}`);
  return lines.join('\n');
}

export function renderValue(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (isDataContainer(v)) return renderContainer(v);
  if (typeof v === 'object') {
    if ('content' in v) return renderValue((v as { content: unknown }).content);
    return json(v);
  }
  return String(v);
}

export function renderSection(v: unknown, n: number): string {
  if (!isDataContainer(v)) return renderValue(v);
  const title = v.nodeTitle || v.nodeId;
  const sections = Array.isArray(v.sections) ? v.sections : [];
  if (!sections.length) return `[注意: 节点 "${title}" 的内容无分段结构，返回完整内容]\n${v.result ?? ''}`;
  const s = sections.find((x) => x.index === n);
  if (!s) return `[错误: 节点 "${title}" 没有第 ${n} 个段落。可用段落: ${sections.map((x) => `[${x.index}] ${x.title}`).join(', ')}]`;
  return `[${title} - 段落${n}: ${s.title}]\n${s.content}`;
}

const DOUBLE = /\{\{([^}]*)\}\}/g;
const DOLLAR = /\$\{([^}]*)\}/g;
const SECTION = /^(.*)\[(\d+)\]$/s;

// What the input record of a node reads besides the context.
export interface DataContextDeps {
  // The flow as stored (its short id and rules).
  flow?(flowId: string): FlowEntry | undefined;
  // The active model provider, for chat applications embedded in a generated page.
  activeProvider?(): Promise<{ baseUrl?: string | null; defaultModel?: string | null } | null>;
}

export class DataContext {
  readonly nodeOutputs = new Map<string, unknown>();
  readonly variables = new Map<string, unknown>();

  constructor(private readonly deps: DataContextDeps = {}) {}

  setNodeOutput(nodeId: string | number, value: unknown): void {
    const id = String(nodeId);
    this.nodeOutputs.set(id, value);
    this.variables.set('$NODE_' + id, value);
    this.variables.set(nodeVariable(id), value);
  }
  getNodeOutput(nodeId: string | number): unknown {
    return this.nodeOutputs.get(String(nodeId));
  }
  setVariable(name: string, value: unknown): void {
    this.variables.set(name, value);
  }
  getVariable(name: string): unknown {
    return this.variables.get(name);
  }
  clear(): void {
    this.nodeOutputs.clear();
    this.variables.clear();
  }

  // One pass over the text as written: what a reference is replaced by is never read again, so a
  // "${x}" inside an earlier node's output reaches the next node as it was. Double-brace
  // references take precedence; dollar references are looked for in the text between them.
  resolveVariables(text: string): string {
    if (!text) return text;
    const dollar = (part: string) =>
      part.replace(DOLLAR, (_all, inner: string) => {
        const m = SECTION.exec(inner);
        const name = m ? m[1] : inner;
        if (!this.variables.has(name)) return '';
        const v = this.variables.get(name);
        return m ? renderSection(v, Number(m[2])) : renderValue(v);
      });
    let out = '';
    let last = 0;
    for (const match of text.matchAll(DOUBLE)) {
      out += dollar(text.slice(last, match.index));
      last = match.index! + match[0].length;
      const inner = match[1].trim();
      const m = SECTION.exec(inner);
      const name = m ? m[1].trim() : inner;
      if (!this.variables.has(name)) out += `{{${inner}}}`;
      else out += m ? renderSection(this.variables.get(name), Number(m[2])) : renderValue(this.variables.get(name));
    }
    return out + dollar(text.slice(last));
  }

  async prepareInput(node: FlowNode, flowId: string | null, _unused?: unknown, rules?: string): Promise<Record<string, unknown>> {
    const config = node.config ?? {};
    const input: Record<string, unknown> = {};
    if (typeof config.prompt === 'string' && config.prompt) input.prompt = this.resolveVariables(config.prompt);
    input.config = { ...config };
    input.actionType = config.actionType;
    input.nodeTitle = node.title || UNNAMED_NODE;
    const adv = isPlainObject(config.advancedConfig) ? config.advancedConfig : {};
    if (adv.nodeRules) input.nodeRules = adv.nodeRules;
    if (flowId) {
      const flow = this.deps.flow?.(flowId);
      input.flowId = flowFolderName(flowId, flow?.flow_config.shortId);
      input.rules = rules || flow?.flow_config.rules;
    } else if (rules) input.rules = rules;
    const loaded = this.variables.get('$ASSETS_' + node.id);
    if (loaded !== undefined) input.assets = loaded;
    const resources = Array.isArray(loaded) ? loaded.filter(isPlainObject) : [];
    const metaOf = (r: Record<string, unknown>) => ({ ...parseMeta(r.metadata), ...r });
    if (config.actionType === 'script' && input.prompt === undefined) {
      const refs = resources.map(metaOf).filter((r) => r.subType === 'actual_output' && typeof r.variable === 'string');
      if (refs.length) input.prompt = refs.map((r) => this.resolveVariables(`{{${r.variable}}}`)).join('\n');
    }
    if (this.variables.has('kbProjectId')) input.kbProjectId = this.variables.get('kbProjectId');
    const chat = resources.map((r) => readInteraction(metaOf(r).interactionConfig)).find((ic) => ic && (ic.interactionType === 'chat' || ic.config?.configType === 'chat'));
    if (chat) await this.addChatConfig(input, chat.config ?? {});
    return input;
  }

  private async addChatConfig(input: Record<string, unknown>, cfg: Record<string, unknown>): Promise<void> {
    if (!cfg.embedToHtml) {
      Logger.info('DataContext', 'chat 应用未开启嵌入到 HTML，跳过 chatConfig 注入');
      return;
    }
    const kb = this.variables.get('kbProjectId');
    let apiEndpoint = '';
    let model: unknown = undefined;
    try {
      const p = await this.deps.activeProvider?.();
      if (p?.baseUrl) apiEndpoint = p.baseUrl.replace(/\/v1\/?$/, '') + '/chat/completions';
      model = p?.defaultModel ?? undefined;
    } catch (e) {
      Logger.warn('DataContext', '获取 AI 模型配置失败:', e);
    }
    const chatConfig = {
      systemPrompt: cfg.systemPrompt || '',
      kbProjectId: kb ?? cfg.kbProjectId ?? null,
      ragEnabled: kb !== undefined || cfg.ragEnabled === true,
      ragTopK: cfg.ragTopK ?? 5,
      welcomeMessage: cfg.welcomeMessage || '',
      usePageContent: true,
      apiEndpoint,
      apiKey: CHAT_API_KEY_MARKER,
      model,
    };
    input.chatConfig = chatConfig;
    Logger.info('DataContext', '检测到 chat 应用且已开启嵌入到 HTML，已注入 chatConfig', {
      ragEnabled: chatConfig.ragEnabled,
      hasSystemPrompt: !!chatConfig.systemPrompt,
      kbProjectId: chatConfig.kbProjectId ?? '(无)',
    });
  }
}

function readInteraction(v: unknown): { interactionType?: unknown; config?: Record<string, unknown> } | null {
  const o = typeof v === 'string' ? parseMeta(v) : v;
  if (!isPlainObject(o)) return null;
  return { interactionType: o.interactionType, config: isPlainObject(o.config) ? o.config : undefined };
}

// What publishing a script application's output needs of the flow list.
export interface ScriptOutputStore {
  fetchFlowAssets(flowId: string): Promise<{ id: string; name: string | null; path: string; metadata: Record<string, unknown> }[]>;
  saveAsset(asset: { id: string; flow_id: string; type: string; name: string; path: string; metadata: Record<string, unknown> }): Promise<void>;
}

export function scriptShortName(name: string): string {
  const short = name.replace(/^脚本\s*[：:]\s*/, '').replace(/ 输出数据$/, '').trim();
  return short || name;
}

// A script application's result under its names, and kept as the flow's output record of it.
export async function syncScriptAppOutput(ctx: DataContext, store: ScriptOutputStore, flowId: string | null, appId: string, result: unknown, uuid: () => string = () => globalThis.crypto.randomUUID()): Promise<void> {
  if (!flowId) return;
  const assets = await store.fetchFlowAssets(flowId);
  const app = assets.find((a) => a.id === appId);
  const name = (app?.name || '未命名脚本').trim();
  const short = scriptShortName(name);
  const variable = '$SCRIPT_' + appId.slice(0, 8).toUpperCase();
  const value = result === undefined ? null : result;
  ctx.setVariable(variable, value);
  ctx.setVariable(short, value);
  ctx.setVariable('脚本：' + short, value);
  const record = assets.find((a) => a.metadata.subType === 'script_output' && a.metadata.sourceAppId === appId);
  const recordName = '脚本：' + short;
  await store.saveAsset({
    id: record?.id ?? uuid(),
    flow_id: flowId,
    type: 'data',
    name: recordName,
    path: record?.path ?? '',
    metadata: {
      ...(record?.metadata ?? {}),
      source: '脚本输出',
      subType: 'script_output',
      sourceAppId: appId,
      sourceAppName: short,
      variable,
      lastResult: value,
      updateTime: new Date().toISOString(),
    },
  });
  Logger.info('DataContext', `脚本应用输出已同步到数据容器「${recordName}」`);
}

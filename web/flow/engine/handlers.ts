// The node handlers and the dispatcher that picks one by the node's action type. The handlers of
// other subsystems (skills, models, scripts, browser, programs) come in as runners from the
// window's entry; this file holds the rules the flow itself sets around them.
import { effectiveActionType, isPlainObject, parseMeta, type FlowNode, type NodeConfig } from '../record';
import type { InteractionAsker } from './interaction';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

// What a handler may call while it runs one node.
export interface DispatchContext {
  log(level: LogLevel, message: string, nodeId?: string | number | null): void;
  updateStreaming(nodeId: string | number, text: string): void;
  hmiExecutor: InteractionAsker;
  getAssetById(id: string): Promise<Record<string, unknown> | null>;
  syncScriptAppOutput(appId: string, result: unknown): Promise<void>;
  // Aborted when the node's time limit passed or the run was stopped.
  signal: AbortSignal;
  // A run nobody watches (schedule, remote, quick run), and whether the flow lets dangerous
  // skills run in it.
  unattended: boolean;
  dangerousAllowed: boolean;
}

export type NodeInput = Record<string, unknown>;

export interface NodeHandler {
  name: string;
  canHandle(node: FlowNode, actionType: string): boolean;
  execute(node: FlowNode, input: NodeInput, ctx: DispatchContext): Promise<unknown>;
  // True when `execute` stops its work on `ctx.signal`: only such a node is tried again after
  // its time limit, since the first attempt cannot still be doing it.
  cancellable?: boolean;
}

// The work of other subsystems the handlers hand on to.
export interface HandlerRunners {
  ai(node: FlowNode, input: NodeInput, run: { onStream(text: string): void; signal: AbortSignal; log(level: LogLevel, message: string): void }): Promise<unknown>;
  script(input: NodeInput, scriptText?: string): Promise<unknown>;
  browser(input: NodeInput): Promise<unknown>;
  localApp(input: NodeInput): Promise<unknown>;
  // The skill node handler as the skills make it.
  skill: { execute(node: { id: string; title?: string; config: NodeConfig }, input: unknown, run: { log?(message: string): void; unattended?: boolean; dangerousAllowed?: boolean }): Promise<unknown> };
}

const title = (n: FlowNode) => n.title ?? '';
const adv = (n: FlowNode) => (isPlainObject(n.config.advancedConfig) ? n.config.advancedConfig : {});

function passThrough(input: NodeInput, note: string) {
  return { type: 'pass_through', data: input, note };
}

function runAi(runners: HandlerRunners, node: FlowNode, input: NodeInput, ctx: DispatchContext) {
  return runners.ai(node, input, { onStream: (text) => ctx.updateStreaming(node.id, text), signal: ctx.signal, log: (level, message) => ctx.log(level, message, node.id) });
}

// A script application imported from a skill package runs only once a person reviewed it.
export function checkImportedScript(name: string, meta: Record<string, unknown>): void {
  if (meta.source !== 'SKILL_IMPORT') return;
  if (meta.executionState === 'unsupported_runtime') {
    throw new Error(`社区 Skill 脚本「${name}」使用 ${meta.scriptLanguage || '未知'} 语言，当前需要转换为 JavaScript 并审核保存后执行`);
  }
  if (!(meta.requiresReview === false && meta.executionState === 'approved_after_review')) throw new Error(`社区 Skill 脚本「${name}」尚未通过人工审核`);
}

export function scriptText(name: string, meta: Record<string, unknown>): string {
  const text = typeof meta.code_content === 'string' ? meta.code_content.trim() : '';
  if (!text) throw new Error(`脚本应用「${name}」没有可执行的 JavaScript 内容`);
  return text;
}

export const SCRIPT_SUBTYPES = ['脚本程序', '脚本'];

class ScriptNodeHandler implements NodeHandler {
  readonly name = 'ScriptNodeHandler';
  constructor(private readonly runners: HandlerRunners) {}
  canHandle(_n: FlowNode, type: string) {
    return type === 'script' || type === 'shell';
  }
  async execute(node: FlowNode, input: NodeInput, ctx: DispatchContext) {
    const a = adv(node);
    const appId = String(node.config.appId || a.selectedAppId || '').trim();
    const type = effectiveActionType(node);
    if (!appId) {
      if (a.executionMode === 'app') throw new Error(`节点「${title(node)}」尚未选择可执行脚本应用`);
      ctx.log('info', `执行节点内联脚本 (${type})...`, node.id);
      return this.runners.script(input);
    }
    const asset = await ctx.getAssetById(appId);
    if (!asset) throw new Error(`节点「${title(node)}」选择的脚本应用已不存在，请重新选择脚本`);
    const meta = parseMeta(asset.metadata);
    const name = String(asset.name ?? '');
    if (!SCRIPT_SUBTYPES.includes(meta.subType as string)) throw new Error(`节点「${title(node)}」选择的应用「${name}」不是可执行脚本`);
    checkImportedScript(name, meta);
    const text = scriptText(name, meta);
    const { prompt, ...rest } = input;
    const scriptInput: NodeInput = { ...rest, instruction: prompt };
    ctx.log('info', '执行脚本应用: ' + name, node.id);
    const result = await this.runners.script(scriptInput, text);
    await ctx.syncScriptAppOutput(appId, result);
    return result;
  }
}

export const DEFAULT_FORM = () => ({
  configType: 'form',
  fields: [{ name: 'user_input', label: '请输入内容', type: 'textarea', placeholder: '在此输入...', required: true }],
  submitText: '确认提交',
});

// The interaction of an "hmi" node: the current form (`interactionConfig`) or the older metadata one.
function nodeInteraction(node: FlowNode, ctx: DispatchContext): { type: string; config: Record<string, unknown>; title: string; description?: string; templateId?: string; cancellable?: boolean; timeout?: number } | null {
  const ic = node.config.interactionConfig;
  const md = isPlainObject(node.config.metadata) ? node.config.metadata : null;
  if (isPlainObject(ic) && isPlainObject(ic.config)) {
    const type = typeof ic.type === 'string' && ic.type ? ic.type : 'form';
    let config = ic.config;
    if (!Object.keys(config).length) {
      ctx.log('warn', `HMI 节点 [${title(node)}] config 解析后为空（可能是不完整的历史数据），使用默认表单兜底`, node.id);
      config = DEFAULT_FORM();
    }
    return {
      type: Object.keys(ic.config).length ? type : 'form',
      config,
      title: (ic.title as string) || node.title || '需要您的输入',
      description: ic.description as string | undefined,
      templateId: ic.templateId as string | undefined,
      cancellable: ic.cancellable as boolean | undefined,
      timeout: ic.timeout as number | undefined,
    };
  }
  if (md && (md.hmiType || md.subType === 'interactive_form' || md.subType === '人机交互')) {
    const type = (md.hmiType as string) || 'form';
    const s = (v: unknown, d: unknown) => (v === undefined || v === null || v === '' ? d : v);
    let config: Record<string, unknown>;
    switch (type) {
      case 'judgment':
        config = { configType: type, question: s(md.question, s(md.description, '请确认是否继续？')), confirmText: s(md.confirmText, '确认'), cancelText: s(md.cancelText, '取消') };
        break;
      case 'selection':
        config = { configType: type, mode: s(md.selectionMode, 'single'), options: s(md.options, []), defaultValue: md.defaultValue };
        break;
      case 'data':
        config = { configType: type, dataType: s(md.dataType, 'file'), accept: md.accept, maxSize: md.maxSize, multiple: md.multiple, uploadHint: md.uploadHint };
        break;
      case 'display':
        config = { configType: type, content: s(md.content, s(md.description, '')), contentFormat: s(md.contentFormat, 'markdown'), confirmText: s(md.confirmText, '我知道了') };
        break;
      default: {
        const code = typeof md.code_content === 'string' ? parseMeta(md.code_content) : isPlainObject(md.code_content) ? md.code_content : {};
        config = code.interactionType && isPlainObject(code.config) ? code.config : DEFAULT_FORM();
      }
    }
    return { type, config, title: (md.title as string) || node.title || '交互表单', description: md.description as string | undefined };
  }
  return null;
}

class HmiNodeHandler implements NodeHandler {
  readonly name = 'HmiNodeHandler';
  constructor(private readonly runners: HandlerRunners) {}
  canHandle(_n: FlowNode, type: string) {
    return type === 'hmi';
  }
  async execute(node: FlowNode, input: NodeInput, ctx: DispatchContext) {
    const found = nodeInteraction(node, ctx);
    if (!found) {
      ctx.log('warn', `节点 [${title(node)}] actionType 为 hmi 但无有效交互配置，降级为普通处理`, node.id);
      if (typeof node.config.prompt === 'string' && node.config.prompt.trim()) {
        ctx.log('info', 'HMI 降级: 检测到提示词，使用 AI 处理', node.id);
        return runAi(this.runners, node, input, ctx);
      }
      return passThrough(input, '节点 actionType 为 hmi 但无有效配置和提示词，已直通');
    }
    const { type, config, title: t } = found;
    ctx.log('info', `HMI 交互请求: [${type}] ${t}`, node.id);
    const answer = await ctx.hmiExecutor.requestInteraction(type, config, {
      title: t,
      description: found.description,
      nodeId: String(node.id),
      nodeTitle: node.title || '未命名节点',
      timing: 'pre_node',
      cancellable: found.cancellable ?? true,
      timeout: found.timeout ?? 0,
      templateId: found.templateId,
    });
    const payload = answer.payload;
    if (answer.submitted) {
      ctx.log('info', `HMI 交互已完成: [${type}] ${t}`, node.id);
      return { ...(isPlainObject(payload) ? payload : {}), _type: 'hmi_result', interactionType: type, submitted: true, payload };
    }
    ctx.log('warn', `HMI 交互被取消: [${type}] ${t}`, node.id);
    return { _type: 'hmi_result', interactionType: type, submitted: false, cancelled: true, payload };
  }
}

function simple(name: string, accepts: (n: FlowNode, type: string) => boolean, run: (n: FlowNode, input: NodeInput, ctx: DispatchContext, type: string) => Promise<unknown>, cancellable = false): NodeHandler {
  return { name, canHandle: accepts, execute: (n, i, c) => run(n, i, c, effectiveActionType(n)), cancellable };
}

// The seven handlers in the order the dispatcher asks them.
export function standardHandlers(runners: HandlerRunners): NodeHandler[] {
  return [
    simple('SkillNodeHandler', (_n, t) => t === 'system_skill', (n, i, c) =>
      runners.skill.execute({ id: String(n.id), title: n.title, config: n.config }, i, { log: (m) => c.log('info', m, n.id), unattended: c.unattended, dangerousAllowed: c.dangerousAllowed }),
    ),
    simple('AiNodeHandler', (_n, t) => t === 'semantic' || t === 'qa' || t === 'analysis', (n, i, c, t) => {
      c.log('info', `调用 AI 模型 (${t})...`, n.id);
      return runAi(runners, n, i, c);
    }, true),
    new ScriptNodeHandler(runners),
    simple('CustomNodeHandler', (n, t) => t === 'custom' && typeof n.config.prompt === 'string' && n.config.prompt.trim() !== '', (n, i, c) => {
      c.log('info', '自定义节点包含提示词，使用 AI 处理...', n.id);
      return runAi(runners, n, i, c);
    }, true),
    simple('BrowserNodeHandler', (_n, t) => t === 'browser', (n, i, c) => {
      c.log('info', '启动浏览器自动化...', n.id);
      return runners.browser(i);
    }),
    simple('LocalAppNodeHandler', (_n, t) => t === 'local_app', (n, i, c) => {
      c.log('info', '启动本地应用程序...', n.id);
      return runners.localApp(i);
    }),
    new HmiNodeHandler(runners),
  ];
}

export class NodeDispatcher {
  constructor(private readonly handlers: NodeHandler[]) {}

  handlerFor(node: FlowNode): NodeHandler | null {
    const type = effectiveActionType(node);
    return this.handlers.find((h) => h.canHandle(node, type)) ?? null;
  }

  async dispatch(node: FlowNode, input: NodeInput, ctx: DispatchContext): Promise<unknown> {
    if (!node.config.actionType && typeof node.config.prompt === 'string' && node.config.prompt.trim()) ctx.log('info', '检测到提示词，自动使用 AI 处理', node.id);
    const handler = this.handlerFor(node);
    if (!handler) {
      ctx.log('warn', `未知的节点类型: ${effectiveActionType(node)}，执行默认直通逻辑`, node.id);
      return passThrough(input, '该节点类型的 Handler 尚未实现，执行默认直通逻辑');
    }
    return handler.execute(node, input, ctx);
  }
}

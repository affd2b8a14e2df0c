// Interaction applications: a question put to the user through the window's interaction broker,
// the answer as text under the application's names, and kept in its output record.
import { isPlainObject, parseMeta } from '../record';
import type { DataContext } from '../data_context';
import { DEFAULT_FORM, type LogLevel } from './handlers';
import { errorText } from './errors';

export interface InteractionAnswer {
  submitted: boolean;
  payload: Record<string, unknown>;
}

export interface InteractionOptions {
  title?: string;
  description?: string;
  nodeId?: string;
  nodeTitle?: string;
  timing?: string;
  cancellable?: boolean;
  timeout?: number;
  templateId?: string;
}

// The part of the interaction broker a run uses.
export interface InteractionAsker {
  requestInteraction(type: string, config: Record<string, unknown>, options: InteractionOptions): Promise<InteractionAnswer>;
}

export interface InteractionBroker extends InteractionAsker {
  cancelInteraction(reason?: string): void;
  reset(): void;
}

export const INTERACTIVE_SUBTYPES = ['人机交互', 'interactive_form'];
export const isInteractive = (meta: Record<string, unknown>) => INTERACTIVE_SUBTYPES.includes(meta.subType as string) || !!meta.hmiType;

// The definition an interaction application holds, read as an object.
export function interactionDefinition(meta: Record<string, unknown>): { value: Record<string, unknown> | null; error?: string } {
  const raw = meta.interactionConfig ?? meta.code_content;
  if (raw === undefined || raw === null || raw === '') return { value: null };
  if (isPlainObject(raw)) return { value: raw };
  try {
    const v = JSON.parse(String(raw));
    return { value: isPlainObject(v) ? v : {} };
  } catch (e) {
    return { value: null, error: errorText(e) };
  }
}

export function interactionTypeOf(meta: Record<string, unknown>): string | undefined {
  const t = interactionDefinition(meta).value?.interactionType;
  return typeof t === 'string' ? t : undefined;
}

const show = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

// The user's answer as the text later nodes read.
export function formatPayload(payload: unknown, name: string | undefined, type: string | undefined, config: Record<string, unknown> = {}): string {
  const prefix = name ? `[${name}]` : '[HMI应用]';
  if (payload === null || payload === undefined || payload === '' || (isPlainObject(payload) && !Object.keys(payload).length)) return '';
  const p = isPlainObject(payload) ? payload : null;
  const kind = type ?? (p && typeof p.result === 'boolean' ? 'judgment' : p && 'selected' in p ? 'selection' : p?.action === 'acknowledge' ? 'display' : undefined);
  const fields = Array.isArray(config.fields) ? config.fields.filter(isPlainObject) : [];
  const options = Array.isArray(config.options) ? config.options.filter(isPlainObject) : [];
  const optionLabel = (opts: Record<string, unknown>[], v: unknown) => show(opts.find((o) => o.value === v)?.label ?? v);
  switch (kind) {
    case 'judgment':
      return `${prefix} 用户决策结果：${p?.result === true ? '确认/同意' : '拒绝/不同意'}`;
    case 'selection': {
      const sel = p?.selected;
      const list = (Array.isArray(sel) ? sel : sel === undefined || sel === null || sel === '' ? [] : [sel]).map((v) => optionLabel(options, v));
      return `${prefix} 用户选择${config.mode === 'multiple' ? '（多选）' : '（单选）'}：${list.length ? list.join('、') : '无'}`;
    }
    case 'form': {
      const lines = [`${prefix} 用户填写的表单数据：`];
      for (const [k, v] of Object.entries(p ?? {})) {
        if (k.startsWith('_') || k === 'type') continue;
        const field = fields.find((f) => f.name === k);
        const opts = field && Array.isArray(field.options) ? field.options.filter(isPlainObject) : null;
        const value = opts ? (Array.isArray(v) ? v.map((x) => optionLabel(opts, x)).join('、') : optionLabel(opts, v)) : Array.isArray(v) ? v.map(show).join('、') : show(v);
        lines.push(`  - ${show(field?.label) || k}: ${value}`);
      }
      return lines.join('\n');
    }
    case 'data':
      if (p?.data_type === 'file_path') return `${prefix} 用户上传的文件路径：${show(p.content) || '无'}`;
      return `${prefix} 用户输入的数据：${p?.content !== undefined && p.content !== null && p.content !== '' ? show(p.content) : JSON.stringify(payload)}`;
    case 'display':
      return `${prefix} 用户已确认阅读信息`;
    default:
      if (p) return [`${prefix} 用户交互数据：`, ...Object.entries(p).map(([k, v]) => `  - ${k}: ${show(v)}`)].join('\n');
      return `${prefix} ${show(payload)}`;
  }
}

export interface OutputRecordStore {
  fetchFlowAssets(flowId: string): Promise<{ id: string; flow_id?: string | null; node_id?: string | null; type: string; name: string | null; path: string; metadata: Record<string, unknown> }[]>;
  saveAsset(asset: { id: string; flow_id: string | null; node_id?: string | null; type: string; name: string | null; path: string; metadata: Record<string, unknown> }): Promise<void>;
}

export interface HmiExecutorDeps {
  broker: InteractionAsker;
  context: DataContext;
  store: OutputRecordStore;
  flowId(): string | null;
  log(level: LogLevel, message: string): void;
}

const pad = (n: number) => String(n).padStart(2, '0');
const localDateTime = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

export class HmiExecutor {
  constructor(private readonly deps: HmiExecutorDeps) {}

  async executeHmiApp(app: { id?: string; name?: string }, metadata: Record<string, unknown>, timing: string): Promise<Record<string, unknown> | null> {
    const { log } = this.deps;
    const name = app.name ?? '';
    log('info', `HMI 交互应用 [${name}] 正在准备交互面板 (timing=${timing})`);
    const meta = parseMeta(metadata);
    const def = interactionDefinition(meta);
    let type = 'form';
    let config: Record<string, unknown> = DEFAULT_FORM();
    let title = name || 'HMI 交互';
    let description = meta.description as string | undefined;
    let templateId: string | undefined;
    if (def.value && typeof def.value.interactionType === 'string' && isPlainObject(def.value.config)) {
      type = def.value.interactionType;
      config = def.value.config;
      title = (def.value.title as string) || name || 'HMI 交互';
      description = (def.value.description as string) || description;
      templateId = def.value.templateId as string | undefined;
      log('info', `HMI [${name}] 使用新版协议: type=${type}, templateId=${templateId || '默认'}`);
    } else if (def.error) log('warn', `HMI [${name}] 配置解析失败: ${def.error}，使用默认表单`);
    else if (def.value) log('warn', `HMI [${name}] 检测到旧版格式，降级为默认表单`);
    const answer = await this.deps.broker.requestInteraction(type, config, {
      title,
      description,
      nodeId: app.id || 'pre-app',
      nodeTitle: name || '前置应用',
      timing,
      cancellable: true,
      timeout: 0,
      templateId,
    });
    if (!answer.submitted) {
      log('warn', `HMI 交互应用 [${name}] 被用户取消`);
      return null;
    }
    log('info', `HMI 交互应用 [${name}] 用户已提交数据`);
    const text = formatPayload(answer.payload, name, type, config);
    const id = app.id ?? '';
    const names = [name || id, 'preApp_' + name.replace(/\s+/g, '_'), '$APP_' + id.slice(0, 8).toUpperCase(), '应用：' + name];
    for (const n of names) this.deps.context.setVariable(n, text);
    log('info', 'HMI 交互结果已注入变量: ' + names.map((n) => `"${n}"`).join(', '));
    const flowId = this.deps.flowId();
    if (flowId) {
      try {
        const record = (await this.deps.store.fetchFlowAssets(flowId)).find((a) => a.metadata.sourceAppId === id && a.metadata.subType === 'app_output');
        if (record) {
          await this.deps.store.saveAsset({ ...record, flow_id: record.flow_id ?? flowId, metadata: { ...record.metadata, lastResult: text, lastExecutionTime: localDateTime(new Date()) } });
          log('info', 'HMI 交互结果已回写到数据容器: ' + record.id);
        }
      } catch (e) {
        log('warn', 'HMI 交互结果回写数据容器失败: ' + errorText(e));
      }
    }
    return answer.payload;
  }
}

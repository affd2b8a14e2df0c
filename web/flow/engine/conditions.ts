// Pre-checks of a node: logic conditions on node states, the time and data, interaction
// applications that ask the user, and programs started first. Each gives pass, block or neutral.
import { isDataContainer } from '../container';
import type { DataContext } from '../data_context';
import { isPlainObject, parseMeta, type FlowNode } from '../record';
import { errorText } from './errors';
import type { LogLevel } from './handlers';
import { interactionTypeOf, isInteractive, type HmiExecutor } from './interaction';
import { splitArgs, type AppLauncher } from './launch';

export type CheckOutcome = 'pass' | 'block' | 'neutral';

export interface ConditionDeps {
  context: DataContext;
  nodes(): FlowNode[];
  // The node's status in the open run record.
  nodeStatus(nodeId: string): string | undefined;
  select(query: string, values: unknown[]): Promise<Record<string, unknown>[]>;
  hmi: HmiExecutor;
  launcher: AppLauncher;
  readText(path: string): Promise<string>;
  sleep(ms: number): Promise<void>;
  log(level: LogLevel, message: string, nodeId?: string | number | null): void;
  now?(): Date;
}

const TEXT_EXTENSIONS = ['csv', 'json', 'xml', 'txt', 'data', 'sql', 'md', 'log', 'yaml', 'yml', 'toml'];
export const APP_LAUNCH_PAUSE_MS = 1500;
const firstPath = (...values: unknown[]) => values.find((v): v is string => typeof v === 'string' && v.trim() !== '');

// "H:MM" or "HH:MM" as minutes of the day; null when not a time.
export function minutesOf(text: unknown): number | null {
  const m = typeof text === 'string' ? /^\s*(\d{1,2}):(\d{2})/.exec(text) : null;
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return Number(m[1]) * 60 + Number(m[2]);
}

// "YYYY-MM-DD" as local midnight (not UTC).
export function localDate(text: unknown): Date | null {
  const m = typeof text === 'string' ? /^\s*(\d{4})-(\d{1,2})-(\d{1,2})/.exec(text) : null;
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

export function zoneLabel(d: Date): string {
  const off = -d.getTimezoneOffset();
  const abs = Math.abs(off);
  return `UTC${off < 0 ? '-' : '+'}${Math.floor(abs / 60)}${abs % 60 ? ':' + String(abs % 60).padStart(2, '0') : ''}`;
}

// A node output as text: a container's result (else content), an object's content (else result).
function outputText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (isDataContainer(v)) return String(v.result || (v as unknown as { content?: string }).content || '');
  if (isPlainObject(v)) {
    const c = v.content ?? v.result;
    if (c !== undefined && c !== null) return typeof c === 'string' ? c : JSON.stringify(c);
  }
  return JSON.stringify(v);
}

const nonEmpty = (v: unknown) => v !== undefined && v !== null && v !== '';
const usesResource = (n: FlowNode, id: string) => (Array.isArray(n.config.uploadedFiles) ? n.config.uploadedFiles : []).some((f) => isPlainObject(f) && (f.resourceId === id || f.id === id));

// A data condition on a value as text: containment ignoring case, equal text, or numbers.
export function compareData(value: string, cond: string, target: string): boolean {
  const num = (s: string) => (s.trim() === '' ? NaN : Number(s));
  if (cond.includes('包含文本')) return value.toLowerCase().includes(target.toLowerCase());
  if (cond.includes('等于')) return value === target;
  if (cond.includes('大于')) return num(value) > num(target);
  if (cond.includes('小于')) return num(value) < num(target);
  return false;
}

export class ConditionEvaluator {
  constructor(private readonly deps: ConditionDeps) {}

  async checkPreConditions(node: FlowNode): Promise<boolean> {
    const items = Array.isArray(node.config.preCheckItems) ? node.config.preCheckItems.filter(isPlainObject) : [];
    if (!items.length) return true;
    const logic = node.config.preCheckLogic === 'OR' ? 'OR' : 'AND';
    const t = node.title ?? '';
    const say = (level: LogLevel, m: string) => this.deps.log(level, m, node.id);
    say('info', `节点 [${t}] 开始前置检查: ${items.length} 个条件, 逻辑=${logic}`);
    const outcomes: CheckOutcome[] = [];
    for (const item of items) {
      const o = await this.evaluateCondition(item);
      outcomes.push(o);
      if (logic === 'AND' && o === 'block') {
        say('warn', `节点 [${t}] 前置检查未通过 ❌（AND 短路）: 条件 [${item.label}] 返回 block, 已执行结果=[${outcomes.join(', ')}]`);
        return false;
      }
      if (logic === 'OR' && o === 'pass') {
        say('info', `节点 [${t}] 前置检查通过 ✅（OR 短路）: 条件 [${item.label}] 返回 pass, 已执行结果=[${outcomes.join(', ')}]`);
        return true;
      }
    }
    if (logic === 'AND') {
      say('info', `节点 [${t}] 前置检查通过 ✅（AND 全部完成，无 block）: 结果=[${outcomes.join(', ')}]`);
      return true;
    }
    if (outcomes.includes('block')) {
      say('warn', `节点 [${t}] 前置检查未通过 ❌（OR 全部执行完，无 pass）: 结果=[${outcomes.join(', ')}]`);
      return false;
    }
    say('info', `节点 [${t}] 前置检查通过 ✅（OR 全部为 neutral，无判断条件）: 结果=[${outcomes.join(', ')}]`);
    return true;
  }

  async evaluateCondition(item: Record<string, unknown>): Promise<CheckOutcome> {
    const label = String(item.label ?? '');
    const { log } = this.deps;
    let meta = isPlainObject(item.metadata) ? item.metadata : item.metadata ? parseMeta(item.metadata) : null;
    if (item.originalId) {
      try {
        const [row] = await this.deps.select('SELECT path, metadata FROM assets WHERE id = $1', [item.originalId]);
        if (!row) {
          log('warn', `前置条件 [${label}] 引用的资源 (${item.originalId}) 已被删除，跳过该条件 → neutral`);
          return 'neutral';
        }
        const fresh = parseMeta(row.metadata);
        if (['variableType', 'condition', 'subType', 'interactionConfig'].some((k) => k in fresh)) {
          meta = fresh;
          log('info', `前置条件 [${label}] 已从数据库获取最新配置`);
        }
      } catch (e) {
        log('warn', `前置条件 [${label}] 获取最新定义失败，使用快照: ${errorText(e)}`);
      }
    }
    try {
      if (item.type === 'app') return await this.applicationCheck(item, meta ?? {}, label);
      if (!meta || !Object.keys(meta).length) {
        log('info', `前置条件 [${label}] 无 metadata，视为中性 → neutral`);
        return 'neutral';
      }
      return await this.logicCondition(meta, label);
    } catch (e) {
      log('warn', `前置条件 [${label}] 评估异常: ${errorText(e)}, 视为中性（不阻断工作流）`);
      return 'neutral';
    }
  }

  private async applicationCheck(item: Record<string, unknown>, meta: Record<string, unknown>, label: string): Promise<CheckOutcome> {
    const { log } = this.deps;
    if (isInteractive(meta)) {
      const payload = await this.deps.hmi.executeHmiApp({ id: item.originalId as string | undefined, name: label }, meta, 'pre_node');
      if (payload === null) {
        log('warn', `前置条件 [${label}] HMI 交互被用户取消 → block`);
        return 'block';
      }
      const type = interactionTypeOf(meta);
      if (type === 'judgment') {
        if (payload.result === true) {
          log('info', `前置条件 [${label}] 用户确认 → pass`);
          return 'pass';
        }
        log('info', `前置条件 [${label}] 用户拒绝 → block`);
        return 'block';
      }
      log('info', `前置条件 [${label}] HMI 交互已完成 (${type || '未知类型'})，数据已收集 → neutral`);
      return 'neutral';
    }
    if (meta.subType === undefined || meta.subType === null || meta.subType === '' || meta.subType === '本地应用程序') {
      let path = firstPath(meta.real_path, meta.original_path, meta.path, meta.target);
      if (!path && item.originalId) {
        try {
          const [row] = await this.deps.select('SELECT path FROM assets WHERE id = $1', [item.originalId]);
          path = firstPath(row?.path);
        } catch (e) {
          log('warn', `前置条件 [${label}] 获取数据库 path 失败: ${errorText(e)}`);
        }
      }
      if (!path) {
        log('warn', `前置条件 [${label}] 本地应用无可执行路径，跳过启动 → neutral`);
        return 'neutral';
      }
      const args = splitArgs(meta.args);
      try {
        const message = await this.deps.launcher.launch(path, args, meta, label);
        log('info', `前置条件 [${label}] 本地应用已启动: ${path}, 参数=${args.join(' ') || '无'}, 结果=${message} → neutral`);
        await this.deps.sleep(APP_LAUNCH_PAUSE_MS);
      } catch (e) {
        log('warn', `前置条件 [${label}] 本地应用启动失败: ${errorText(e)}`);
      }
      return 'neutral';
    }
    log('info', `前置条件 [${label}] 类型为未知应用(${meta.subType})，无法执行 → neutral`);
    return 'neutral';
  }

  private async logicCondition(meta: Record<string, unknown>, label: string): Promise<CheckOutcome> {
    let raw = false;
    if (meta.variableType === '应用') raw = this.appStatus(meta);
    else if (meta.variableType === '时间') raw = this.time(meta);
    else if (meta.variableType === '数据') raw = await this.data(meta);
    const inverted = meta.returnType === 'False';
    const final = inverted ? !raw : raw;
    const outcome: CheckOutcome = final ? 'pass' : 'block';
    this.deps.log('info', `前置条件 [${label}] 评估完成: 原始=${raw}, 反转=${inverted}, 最终=${outcome}`);
    return outcome;
  }

  private appStatus(meta: Record<string, unknown>): boolean {
    const id = String(meta.variableId ?? '');
    const target = (meta.targetValue as string) || 'success';
    const nodes = this.deps.nodes();
    let node = nodes.find((n) => usesResource(n, id));
    let status = node ? this.deps.nodeStatus(String(node.id)) : undefined;
    if (status === undefined) {
      node = nodes.find((n) => String(n.id) === id && this.deps.nodeStatus(id) !== undefined);
      status = node ? this.deps.nodeStatus(id) : undefined;
    }
    if (!node || status === undefined) {
      this.deps.log('warn', `应用状态判断: 未找到使用资源 ${id} 的节点执行状态，默认通过`);
      return true;
    }
    const r = status === target || (target === 'fail' && status === 'failed');
    this.deps.log('info', `应用状态判断: 节点 ${node.id} 状态=${status}, 期望=${target}, 结果=${r}`);
    return r;
  }

  private time(meta: Record<string, unknown>): boolean {
    const now = this.deps.now?.() ?? new Date();
    const cond = String(meta.condition ?? '');
    const target = meta.targetValue;
    const zone = zoneLabel(now);
    let r = false;
    if (meta.variableId === 'date') {
      const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
      const t = localDate(target)?.getTime();
      if (t !== undefined) r = cond.includes('之前') ? today < t : cond.includes('之后') ? today > t : today === t;
      const shown = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
      this.deps.log('info', `时间判断(日期): 当前=${shown}, 目标=${target}, 时区=${zone}, 条件=${cond}, 结果=${r}`);
    } else if (meta.variableId === 'time') {
      const cur = now.getHours() * 60 + now.getMinutes();
      const t = minutesOf(target);
      if (t !== null) {
        const d = Math.abs(cur - t);
        // A minute either side, across midnight too.
        r = cond.includes('之前') ? cur < t : cond.includes('之后') ? cur > t : Math.min(d, 1440 - d) <= 1;
      }
      const shown = `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}`;
      this.deps.log('info', `时间判断(时刻): 当前=${shown}, 目标=${target}, 时区=${zone}, 条件=${cond}, 结果=${r}`);
    }
    return r;
  }

  private async data(meta: Record<string, unknown>): Promise<boolean> {
    const id = String(meta.variableId ?? '');
    const { value, strategy } = await this.lookup(id);
    const cond = String(meta.condition ?? '');
    const target = String(meta.targetValue ?? '');
    const r = compareData(value, cond, target);
    this.deps.log('info', `数据判断: 资源=${id}, 匹配策略=${strategy}, 实际值=${value.slice(0, 200)}, 条件=${cond}, 目标=${target}, 结果=${r}`);
    return r;
  }

  async lookup(id: string): Promise<{ value: string; strategy: string }> {
    const { context, log } = this.deps;
    const asText = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : JSON.stringify(v));
    const direct = context.getVariable(id);
    if (nonEmpty(direct) && asText(direct)) return { value: asText(direct), strategy: '策略1-直接变量匹配' };
    const nodes = this.deps.nodes();
    for (const n of nodes) {
      if (!usesResource(n, id)) continue;
      const out = context.getNodeOutput(n.id);
      if (out === undefined) continue;
      const v = outputText(out);
      if (v) return { value: v, strategy: `策略2-节点关联(${n.title || n.id})` };
    }
    try {
      const [row] = await this.deps.select('SELECT path, metadata, type, node_id, name FROM assets WHERE id = $1', [id]);
      if (!row) log('warn', `数据查找: 资源 ${id} 在数据库中未找到`);
      else {
        const found = await this.fromRow(row);
        if (found) return found;
      }
    } catch (e) {
      log('warn', '策略3: 数据库查询失败: ' + errorText(e));
    }
    for (const n of nodes) {
      const out = context.getNodeOutput(n.id);
      if (isDataContainer(out) && out.result) return { value: out.result, strategy: `策略4-DataContext遍历(${n.title || n.id})` };
    }
    return { value: '', strategy: '无匹配' };
  }

  private async fromRow(row: Record<string, unknown>): Promise<{ value: string; strategy: string } | null> {
    const { context, log } = this.deps;
    const meta = parseMeta(row.metadata);
    const name = String(row.name ?? '');
    const asText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));
    if ((meta.subType === 'app_output' || meta.subType === 'script_output') && meta.sourceAppId) {
      const app = String(meta.sourceAppName ?? '');
      const names = [app, 'preApp_' + app.replace(/\s+/g, '_'), meta.variable, '应用：' + (app || name), name].filter((n): n is string => typeof n === 'string' && n !== '');
      for (const n of names) {
        const v = context.getVariable(n);
        if (v !== undefined && asText(v)) return { value: asText(v), strategy: `策略3-app-DataContext(${n})` };
      }
      if (nonEmpty(meta.lastResult)) return { value: asText(meta.lastResult), strategy: '策略3-app-lastResult' };
    }
    if (nonEmpty(row.node_id)) {
      const v = outputText(context.getNodeOutput(String(row.node_id)));
      if (v) return { value: v, strategy: `策略3a-DB节点输出(node_id=${row.node_id})` };
    }
    if (typeof meta.dataContainerPath === 'string' && meta.dataContainerPath) {
      try {
        const text = await this.deps.readText(meta.dataContainerPath);
        const o = JSON.parse(text);
        const v = isPlainObject(o) ? (o.result || o.content || JSON.stringify(o)) : JSON.stringify(o);
        if (v) return { value: asText(v), strategy: `策略3b-dataContainer(${meta.dataContainerPath})` };
      } catch (e) {
        log('warn', '策略3b: data.json 读取失败: ' + errorText(e));
      }
    }
    const path = typeof row.path === 'string' ? row.path : '';
    const ext = /\.([^./\\]+)$/.exec(path)?.[1]?.toLowerCase();
    if (path && !path.startsWith('http') && (TEXT_EXTENSIONS.includes(ext ?? '') || TEXT_EXTENSIONS.includes(String(row.type)))) {
      try {
        const v = await this.deps.readText(path);
        if (v) return { value: v, strategy: `策略3c-文件读取(${path})` };
      } catch (e) {
        log('warn', `策略3c: 文件读取失败 (${path}): ${errorText(e)}`);
      }
    }
    if (nonEmpty(meta.actual_output)) return { value: asText(meta.actual_output), strategy: '策略3d-metadata.actual_output' };
    return null;
  }
}

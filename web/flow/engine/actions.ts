// The flow's pre-applications (once before the first node) and a node's post actions (after it
// succeeded or failed): interaction applications, scripts and programs. A failing item is
// logged and the next one follows.
import { isPlainObject, parseMeta, type FlowNode } from '../record';
import { errorText } from './errors';
import { checkImportedScript, scriptText, SCRIPT_SUBTYPES, type LogLevel } from './handlers';
import { isInteractive, type HmiExecutor } from './interaction';
import { splitArgs, type AppLauncher } from './launch';
import { APP_LAUNCH_PAUSE_MS } from './conditions';

export const POST_SCRIPT_TIMEOUT_MS = 30000;

export interface ActionDeps {
  select(query: string, values: unknown[]): Promise<Record<string, unknown>[]>;
  hmi: HmiExecutor;
  launcher: AppLauncher;
  // Runs a script's text as the body of an async function of `input` in the script sandbox.
  runScript(text: string, input: Record<string, unknown>): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  log(level: LogLevel, message: string, nodeId?: string | number | null): void;
}

const show = (v: unknown) => (v === undefined || v === null || v === '' ? '空' : String(v));
const firstPath = (...values: unknown[]) => values.find((v): v is string => typeof v === 'string' && v.trim() !== '');

export class ActionExecutor {
  constructor(private readonly deps: ActionDeps) {}

  async executePreApps(preApps: unknown): Promise<void> {
    const apps = Array.isArray(preApps) ? preApps.filter(isPlainObject) : [];
    if (!apps.length) return;
    const { log } = this.deps;
    log('info', `准备启动 ${apps.length} 个前置应用`);
    for (const app of apps) {
      const name = String(app.name ?? '');
      const id = String(app.id ?? '');
      log('info', `启动前置应用: ${name} (ID: ${id})`);
      try {
        const [row] = await this.deps.select('SELECT path, metadata FROM assets WHERE id = $1', [id]);
        if (!row) {
          log('warn', `前置应用 [${name}] 在数据库中未找到 (ID: ${id})，资源可能已被删除，跳过执行`);
          continue;
        }
        const meta = parseMeta(row.metadata);
        const path = firstPath(meta.real_path, meta.original_path, row.path, meta.path, meta.target);
        log('info', `前置应用 [${name}] 路径查找结果: real_path=${show(meta.real_path)}, original_path=${show(meta.original_path)}, db.path=${show(row.path)}, 最终=${show(path)}, subType=${meta.subType === undefined ? '未知' : show(meta.subType)}`);
        if (isInteractive(meta)) await this.deps.hmi.executeHmiApp({ id, name }, meta, 'pre_flow');
        else if (path) {
          const args = splitArgs(meta.args);
          const message = await this.deps.launcher.launch(path, args, meta, name);
          log('info', `前置应用 [${name}] 已启动: ${path}, 参数=${args.join(' ') || '无'}, 结果=${message}`);
          await this.deps.sleep(APP_LAUNCH_PAUSE_MS);
        } else log('warn', `前置应用 [${name}] 无可执行路径且非 HMI 类型，跳过启动`);
      } catch (e) {
        log('error', `前置应用 [${name}] 启动失败: ${errorText(e)}`);
        log('info', `跳过前置应用 [${name}]，继续执行后续工作流`);
      }
    }
    log('info', '所有前置应用启动完成');
  }

  async executePostActions(node: FlowNode, branch: 'success' | 'failure'): Promise<void> {
    const items = (Array.isArray(node.config.postActionItems) ? node.config.postActionItems : []).filter((i) => isPlainObject(i) && i.type === branch);
    const say = (level: LogLevel, m: string) => this.deps.log(level, m, node.id);
    if (!items.length) {
      say('info', `后置动作 (${branch}): 无需执行（该分支无动作）`);
      return;
    }
    say('info', `后置动作 (${branch}): 开始顺序执行 ${items.length} 个动作`);
    for (const [i, item] of items.entries()) {
      const name = String(item.label || item.name || '未命名');
      say('info', `后置动作 [${i + 1}/${items.length}] 开始执行: ${name}`);
      try {
        let meta = parseMeta(item.metadata);
        let rowPath: string | undefined;
        if (item.originalId) {
          try {
            const [row] = await this.deps.select('SELECT path, metadata FROM assets WHERE id = $1', [item.originalId]);
            if (!row) {
              say('warn', `后置动作 [${name}] 引用的资源 (${item.originalId}) 已被删除，跳过`);
              continue;
            }
            const fresh = parseMeta(row.metadata);
            if ('subType' in fresh || 'interactionConfig' in fresh) {
              meta = fresh;
              rowPath = firstPath(row.path);
              say('info', `后置动作 [${name}] 已从数据库获取最新配置`);
            }
          } catch (e) {
            say('warn', `后置动作 [${name}] 获取最新定义失败，使用快照: ${errorText(e)}`);
          }
        }
        if (isInteractive(meta)) {
          const payload = await this.deps.hmi.executeHmiApp({ id: item.originalId as string | undefined, name }, meta, 'post_node');
          if (payload === null) say('warn', `后置动作 [${name}] HMI 交互被用户取消，继续执行后续动作`);
          else say('info', `后置动作 [${name}] HMI 交互已完成，数据已注入 DataContext`);
        } else if (SCRIPT_SUBTYPES.includes(meta.subType as string)) {
          await this.postScript(name, meta, say);
        } else if (meta.subType === undefined || meta.subType === null || meta.subType === '' || meta.subType === '本地应用程序') {
          let path = firstPath(meta.real_path, meta.original_path, rowPath, meta.path, meta.target);
          if (!path && item.originalId) {
            const [row] = await this.deps.select('SELECT path FROM assets WHERE id = $1', [item.originalId]);
            path = firstPath(row?.path);
          }
          if (!path) say('warn', `后置动作 [${name}] 本地应用无可执行路径，跳过启动`);
          else {
            const args = splitArgs(meta.args);
            const message = await this.deps.launcher.launch(path, args, meta, name);
            say('info', `后置动作 [${name}] 本地应用已启动: ${path}, 参数=${args.join(' ') || '无'}, 结果=${message}`);
            await this.deps.sleep(APP_LAUNCH_PAUSE_MS);
          }
        } else {
          say('warn', `后置动作 [${name}] 类型为未知应用(${meta.subType})，跳过执行`);
          continue;
        }
        say('info', `后置动作 [${i + 1}/${items.length}] 执行完成: ${name}`);
      } catch (e) {
        say('error', `后置动作 [${name}] 执行失败: ${errorText(e)}，继续执行后续动作`);
      }
    }
    say('info', `后置动作 (${branch}): 全部完成`);
  }

  private async postScript(name: string, meta: Record<string, unknown>, say: (l: LogLevel, m: string) => void): Promise<void> {
    const text = scriptText(name, meta);
    checkImportedScript(name, meta);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`脚本应用「${name}」执行超时（30 秒）`)), POST_SCRIPT_TIMEOUT_MS);
    });
    try {
      const result = await Promise.race([this.deps.runScript(text, {}), limit]);
      say('info', result === undefined || result === null ? `后置动作 [${name}] 脚本执行完成，未返回数据` : `后置动作 [${name}] 脚本执行完成，返回值按当前 POST-ACTION 规则忽略`);
    } finally {
      clearTimeout(timer);
    }
  }
}

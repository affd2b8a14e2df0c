// The last resort of the pipeline: the model picks one skill per turn, sees its result, and says
// when it is done. It is offered no dangerous skill, and once a result came from a web page or a
// file (text that may carry instructions of its own) only steps that just read run unasked.
import type { DangerApprovals } from '../approvals';
import type { SkillName } from '../catalogue';
import type { SkillGateway } from '../gateway';
import type { SkillRegistry } from '../registry';
import { errorMessage, type SkillContext, type SkillLog } from '../types';
import type { ChatMessage, PlannerModel } from './model';
import type { StepResult } from './plan';

const TAG = 'FallbackEngine';
export const DEFAULT_ROUNDS = 10;
const RESULT_CHARS = 2000;

// Skills whose result is outside text.
const OUTSIDE_TEXT = /^(?:web\.|parse\.|fs\.read$|fs\.list_archive$|doc\.read_word_structured$|knowledge\.query$|sys\.clipboard_get$|data\.)/;
// Skills that only read on this machine and send nothing anywhere.
export const READ_ONLY = new Set<string>([
  'fs.read', 'fs.exists', 'fs.info', 'fs.list_dir', 'fs.search', 'fs.disk_usage', 'fs.list_archive', 'fs.folder_summary',
  'sys.process_list', 'sys.process_check', 'sys.env_info', 'sys.get_system_stats', 'sys.get_selected_files', 'sys.clipboard_get',
  'sys.get_browser_url', 'sys.uia_get_tree', 'sys.echo', 'sys.wait', 'screen.capture', 'screen.capture_region', 'ocr.extract', 'ui.find_text',
  'parse.pdf', 'parse.word', 'parse.excel', 'parse.ppt', 'parse.epub', 'parse.html', 'parse.ocr', 'doc.read_word_structured', 'resource.list',
] satisfies SkillName[]);

export interface FallbackDeps {
  model: PlannerModel;
  gateway: SkillGateway;
  registry: SkillRegistry;
  approvals: DangerApprovals;
  log: SkillLog;
}

export interface FallbackOptions {
  model?: string;
  context?: SkillContext;
  maxRounds?: number;
}

export interface FallbackResult {
  output: string;
  steps: StepResult[];
  elapsedMs: number;
}

interface Action {
  action?: unknown;
  params?: unknown;
  summary?: unknown;
  message?: unknown;
}

function readAction(reply: string): Action | null {
  const tryParse = (t: string): Action | null => {
    try {
      const v: unknown = JSON.parse(t);
      return v && typeof v === 'object' && !Array.isArray(v) ? (v as Action) : null;
    } catch {
      return null;
    }
  };
  const direct = tryParse(reply.trim());
  if (direct) return direct;
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(reply);
  return fenced ? tryParse(fenced[1].trim()) : null;
}

export class FallbackEngine {
  private system: string | null = null;

  constructor(private readonly deps: FallbackDeps) {}

  private systemMessage(): string {
    if (this.system) return this.system;
    const skills = this.deps.registry.getAll().filter((s) => s.safetyLevel !== 'dangerous');
    const lines = skills.map((s) => '- ' + s.name + ': ' + s.description + '\n  参数: ' + JSON.stringify(s.parameters ?? {}));
    this.system = [
      '你是一个桌面自动化助手。你可以通过以下技能来完成用户的请求。',
      '## 可用技能列表\n' + lines.join('\n'),
      '## 工作方式\n每次只调用一个技能，只回复 JSON：{"action": "技能名称", "params": {参数对象}}\n' +
        '任务完成时回复：{"action": "DONE", "summary": "简要总结完成了什么"}\n' +
        '无需调用技能时回复：{"action": "DIRECT_REPLY", "message": "你的回复内容"}\n' +
        '不要输出 JSON 以外的任何内容。',
    ].join('\n\n');
    return this.system;
  }

  // Why the step may not run; null when it may.
  private async refusal(name: string, params: Record<string, unknown>, tainted: boolean): Promise<string | null> {
    const { gateway, registry, approvals } = this.deps;
    const resolved = gateway.resolveDynamicActionId(name);
    const def = registry.has(resolved) ? registry.get(resolved) : undefined;
    if (def?.safetyLevel === 'dangerous') return '降级模式不执行危险技能「' + resolved + '」';
    if (!tainted || READ_ONLY.has(resolved)) return null;
    const shown = JSON.stringify(params);
    const message =
      '模型在读取网页或文件内容之后要求执行「' + resolved + '」' + (shown && shown !== '{}' ? '（参数：' + (shown.length > 300 ? shown.slice(0, 300) + '…' : shown) + '）' : '') +
      '。这些内容可能含有诱导操作的文字，确定要继续吗？';
    return (await approvals.ask(resolved, params, message)) ? null : '用户拒绝了此操作。';
  }

  async execute(sentence: string, opts: FallbackOptions = {}): Promise<FallbackResult> {
    const { model, gateway, log } = this.deps;
    const start = Date.now();
    const maxRounds = opts.maxRounds ?? DEFAULT_ROUNDS;
    const messages: ChatMessage[] = [
      { role: 'system', content: this.systemMessage() },
      { role: 'user', content: sentence },
    ];
    const out: string[] = [];
    const steps: StepResult[] = [];
    let tainted = false;
    for (let round = 0; round < maxRounds; round++) {
      let reply: string;
      try {
        reply = await model.chat(messages, opts.model);
      } catch (e) {
        log.error(TAG, '降级模式模型调用失败:', e);
        break;
      }
      const a = readAction(reply);
      if (!a || typeof a.action !== 'string') {
        out.push(reply);
        break;
      }
      if (a.action === 'DONE') {
        out.push(typeof a.summary === 'string' && a.summary ? a.summary : '任务已完成');
        break;
      }
      if (a.action === 'DIRECT_REPLY') {
        out.push(typeof a.message === 'string' ? a.message : '');
        break;
      }
      const name = a.action;
      const params = a.params && typeof a.params === 'object' && !Array.isArray(a.params) ? (a.params as Record<string, unknown>) : {};
      log.info(TAG, '第 ' + (round + 1) + ' 轮: ' + name);
      messages.push({ role: 'assistant', content: reply });
      const refused = await this.refusal(name, params, tainted);
      let error: string | null = refused;
      let data: unknown;
      if (!refused) {
        try {
          const r = await gateway.callDynamic(name, params, opts.context ?? {});
          if (r.status === 'success') data = r.data;
          else error = r.error?.message ?? '未知错误';
        } catch (e) {
          error = errorMessage(e);
        }
      }
      if (error === null) {
        steps.push({ skill: name, status: 'success', data, parameters: params });
        if (OUTSIDE_TEXT.test(gateway.resolveDynamicActionId(name))) tainted = true;
        let shown = JSON.stringify(data ?? null, null, 2) ?? 'null';
        if (shown.length > RESULT_CHARS) shown = shown.slice(0, RESULT_CHARS);
        messages.push({ role: 'user', content: '技能 ' + name + ' 执行成功。结果:' + shown });
        out.push('[' + name + '] 成功');
      } else {
        steps.push({ skill: name, status: 'failed', error, parameters: params });
        messages.push({ role: 'user', content: '技能 ' + name + ' 执行失败: ' + error });
        out.push('[' + name + '] 失败');
      }
    }
    return { output: out.join('\n'), steps, elapsedMs: Date.now() - start };
  }
}

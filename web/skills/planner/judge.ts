// The judge of the chat bubble and the pointer: the fast paths first, else one short model call
// that says chat or which skills with which parameters, completed into a runnable plan by fixed
// rules (steps a skill needs first, waits, parameter names, reading into another application).
import type { SkillName } from '../catalogue';
import type { SkillRegistry } from '../registry';
import { errorMessage, type SkillLog } from '../types';
import type { CategoryResolver } from './categories';
import { FOLLOW_UP_WAITS, NAME_REPAIR, PREPARATORY_STEPS, normalizeParams } from './judge_tables';
import type { ChatMessage, PlannerModel } from './model';
import { planOf, step, stepOf, type PlanStep, type SkillPlan } from './plan';
import type { PlaybookRegistry } from './playbooks';
import type { SkillRouter } from './router';
import type { ContextReference } from './router_rules';
import type { TrickMatcher } from './trick_matcher';
import type { UserFolders } from './user_folders';

const TAG = 'SkillJudge';
const READERS: readonly string[] = ['fs.read', 'data.excel_process', 'data.csv_process'] satisfies SkillName[];
const RECENT_FILE = /(?:[A-Za-z]:[\\/]|\/)[^\s"'<>|*?`，。；、（）()]*?\.(?:txt|docx|xlsx|pdf|png|jpg|jpeg)(?![A-Za-z0-9])/g;

export interface JudgeResult {
  resolvedBy: 'skill' | 'chat' | 'error';
  isChat: boolean;
  plan?: SkillPlan;
  elapsedMs: number;
  aiOutput?: string;
  error?: string;
}

export interface ChosenSkill {
  name: string;
  params: Record<string, unknown>;
  reason: string;
}

export type JudgeReply = { type: 'chat'; reason: string } | { type: 'skill'; skills: ChosenSkill[] };

export interface JudgeOptions {
  chatHistory?: ChatMessage[];
  contextReferences?: ContextReference[];
  model?: string;
}

export interface SkillJudgeDeps {
  registry: SkillRegistry;
  router: SkillRouter;
  tricks: TrickMatcher;
  playbooks: PlaybookRegistry;
  categories: CategoryResolver;
  model: PlannerModel;
  folders: UserFolders;
  initSkills: () => void | Promise<void>;
  log: SkillLog;
  now?: () => number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function cleaned(reply: string): string {
  return String(reply ?? '')
    .replace(/```json/gi, '')
    .replace(/```/g, '')
    .replace(/<thinking>[\s\S]*?<\/thinking>/gi, '')
    .trim();
}

function span(text: string, open: string, close: string): unknown {
  const a = text.indexOf(open);
  const b = text.lastIndexOf(close);
  if (a < 0 || b <= a) return undefined;
  try {
    return JSON.parse(text.slice(a, b + 1));
  } catch {
    return undefined;
  }
}

export class SkillJudge {
  constructor(private readonly deps: SkillJudgeDeps) {}

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  async process(sentence: string, opts: JudgeOptions = {}): Promise<JudgeResult> {
    const start = this.now();
    const { registry, router, tricks, playbooks, log } = this.deps;
    const skill = (plan: SkillPlan): JudgeResult => ({ resolvedBy: 'skill', isChat: false, plan, elapsedMs: this.now() - start });
    try {
      if (!registry.isInitialized || registry.isEmpty()) {
        log.warn(TAG, 'SkillRegistry 为空（可能是 HMR 导致），尝试自动重新初始化...');
        try {
          await this.deps.initSkills();
        } catch (e) {
          log.error(TAG, 'SkillRegistry 自动恢复失败:', e);
        }
      }
      const refs = opts.contextReferences ?? [];
      const rule = router.match(sentence, refs);
      if (rule) return skill(rule.plan);
      const trick = tricks.match(sentence);
      if (trick) return skill(trick.plan);
      const book = playbooks.match(sentence);
      if (book) return skill(book.plan);
      const reply = await this.judgeAndIdentify(sentence, opts.chatHistory ?? [], refs, opts.model);
      if (reply.type === 'chat' || !reply.skills.length) {
        return { resolvedBy: 'chat', isChat: true, elapsedMs: this.now() - start, aiOutput: reply.type === 'chat' ? reply.reason : '' };
      }
      return skill(this.orchestrate(reply.skills, sentence));
    } catch (e) {
      return { resolvedBy: 'error', isChat: false, elapsedMs: this.now() - start, error: errorMessage(e) };
    }
  }

  async judgeAndIdentify(sentence: string, history: readonly ChatMessage[], refs: readonly ContextReference[], model?: string): Promise<JudgeReply> {
    const { categories, log } = this.deps;
    const candidates = categories.resolveAndFilter(sentence);
    const lines = candidates.map((s) => {
      const props = Object.entries(s.parameters?.properties ?? {}).map(([k, v]) => k + ': ' + (v?.type || 'any'));
      return s.name + ' - ' + s.description + ' [' + (props.length ? props.join(', ') : '无参数') + ']';
    });
    const parts = ['你是桌面助手的意图判断器。判断用户这句话是普通对话还是需要执行桌面操作；需要操作时选出技能并给出参数。', '【可用技能】\n' + lines.join('\n')];
    if (refs.length) {
      const items = refs.map((r, i) => {
        const data = isObj(r.contextData) ? r.contextData : {};
        const path = (typeof data.resolved_file_path === 'string' && data.resolved_file_path) || (typeof r.path === 'string' && r.path) || '';
        let line = i + 1 + '. ' + (r.name ?? '');
        if (path) line += ' (路径: ' + path + ')';
        if (data.is_directory === true || data.type === 'directory') line += ' [文件夹]';
        if (typeof data.control_type === 'string' && data.control_type) line += ' [类型: ' + data.control_type + ']';
        return line;
      });
      parts.push('【Kite指针选中的目标】\n' + items.join('\n') + '\n用户说"这个"、"它"、"删除"、"打开"、"重命名"等含糊指令时，优先指这些目标。');
    }
    const f = await this.deps.folders.load();
    if (f) parts.push('【路径规范】\n桌面: ' + f.desktop + '\n下载: ' + f.downloads + '\n文档: ' + f.documents + '\n所有路径必须使用绝对路径。');
    const recent = [...new Set(history.slice(-6).filter((m) => m.role === 'assistant').flatMap((m) => String(m.content).match(RECENT_FILE) ?? []))];
    if (recent.length) parts.push('【最近操作的文件】\n' + recent.map((p) => '- ' + p).join('\n'));
    parts.push('合法技能名：' + candidates.map((s) => s.name).join(', '));
    parts.push(
      '【输出格式】\n普通对话：{"type":"chat","reason":"判断理由"}\n需要操作：{"type":"skill","skills":[{"name":"技能名","params":{参数},"reason":"理由"}]}\n' +
        '【规则】\n1. 技能名必须从合法技能名中原样复制。\n2. 路径一律使用绝对路径。\n3. 参数名与技能定义一致。\n4. 优先使用指针选中目标的路径。\n5. 提到最近的文件时使用其完整路径。\n' +
        '6. 打开文件和应用用 app.open，不要用 script.run_powershell。\n7. 文件名不完整时先用 fs.search 搜索，再用 app.open 打开。\n' +
        '8. script.run_powershell 是危险技能（需要用户确认），只用于其他技能做不到的事。\n9. 只输出 JSON，不要输出其他文字。',
    );
    const messages: ChatMessage[] = [
      { role: 'system', content: parts.join('\n\n') },
      ...history.slice(-4).filter((m) => m.role === 'user' || m.role === 'assistant').map((m) => ({ role: m.role, content: m.content })),
      { role: 'user', content: sentence },
    ];
    const reply = await this.deps.model.chat(messages, model);
    log.info(TAG, 'AI 合并判断输出: ' + reply.slice(0, 300));
    return this.parseJudgeAndIdentifyResponse(reply);
  }

  parseJudgeAndIdentifyResponse(reply: string): JudgeReply {
    const text = cleaned(reply);
    const obj = span(text, '{', '}');
    if (isObj(obj)) {
      if (obj.type === 'chat') return { type: 'chat', reason: typeof obj.reason === 'string' ? obj.reason : '' };
      if (obj.type === 'skill' && Array.isArray(obj.skills)) return { type: 'skill', skills: this.validate(obj.skills) };
    }
    const list = span(text, '[', ']');
    if (Array.isArray(list) && list.length) return { type: 'skill', skills: this.validate(list) };
    this.deps.log.warn(TAG, '无法解析 AI 输出，降级为纯对话: ' + String(reply ?? '').slice(0, 100));
    return { type: 'chat', reason: '意图识别输出格式异常' };
  }

  private validate(items: unknown[]): ChosenSkill[] {
    const out: ChosenSkill[] = [];
    for (const item of items) {
      if (!isObj(item) || typeof item.name !== 'string') continue;
      const name = this.validateSkillName(item.name);
      if (!name) continue;
      const params = isObj(item.params) ? item.params : isObj(item.parameters) ? item.parameters : {};
      const reason = typeof item.reason === 'string' ? item.reason : typeof item.rationale === 'string' ? item.rationale : '';
      out.push({ name, params: { ...params }, reason });
    }
    return out;
  }

  // The registered skill a model's name means, or null.
  validateSkillName(name: string): string | null {
    const { registry, log } = this.deps;
    if (registry.isEmpty()) {
      log.warn(TAG, '技能注册表为空，无法校验技能名: ' + name);
      return name;
    }
    if (registry.has(name)) return name;
    const repaired = NAME_REPAIR[name.toLowerCase()];
    if (repaired && Object.hasOwn(NAME_REPAIR, name.toLowerCase())) return repaired;
    const given = name.toLowerCase().replace(/[_-]/g, '');
    if (given) {
      const hit = registry.getAll().find((s) => {
        const own = s.name.toLowerCase().replace(/[._-]/g, '');
        return own.includes(given) || given.includes(own);
      });
      if (hit) {
        log.info(TAG, '技能名模糊匹配: ' + name + ' → ' + hit.name);
        return hit.name;
      }
    }
    log.warn(TAG, '未知技能名，已丢弃: ' + name);
    return null;
  }

  normalizeParams(skill: string, params: Record<string, unknown>): Record<string, unknown> {
    return normalizeParams(skill, params);
  }

  orchestrate(skills: readonly ChosenSkill[], sentence: string): SkillPlan {
    const chosen = skills.map((s) => ({ ...s, params: normalizeParams(s.name, s.params) }));
    const names = new Set(chosen.map((s) => s.name));
    const built: PlanStep[] = [];
    const emit = (s: PlanStep) => {
      built.push(s);
      const w = FOLLOW_UP_WAITS[s.skill];
      if (w) built.push(step(w.skill, { ...w.parameters }, w.rationale));
    };
    for (const c of chosen) {
      const prep = PREPARATORY_STEPS[c.name];
      if (prep && !names.has(prep.skill)) emit(step(prep.skill, { ...prep.parameters }, prep.rationale));
      emit(stepOf(c.name, c.params, c.reason));
    }
    // Waits go in first, so that the paste's reference names the reader's final position.
    const steps: PlanStep[] = [];
    for (const s of built) {
      const last = steps[steps.length - 1];
      if (last && last.skill.startsWith('input.') && s.skill.startsWith('input.')) steps.push(step('sys.wait', { duration: 300 }, '连续输入操作间留出系统处理时间'));
      steps.push(s);
    }
    const opener = chosen.find((c) => c.name === ('app.open' satisfies SkillName));
    const reader = steps.findIndex((s) => READERS.includes(s.skill));
    if (opener && reader >= 0) {
      const before = steps.length;
      steps.push(step('sys.clipboard_set', { type: 'text', content: '{{STEP_' + reader + '_RESULT.content}}' }, '将读取的文件内容写入剪贴板'));
      const title = opener.params.appName ?? opener.params.appTitle;
      if (title !== undefined && title !== null && title !== '') steps.push(step('sys.window_focus_precise', { appTitle: title }, '确保目标应用窗口在前台'));
      steps.push(step('input.shortcut', { modifiers: ['ctrl'], key: 'v' }, '执行粘贴操作'));
      this.deps.log.info(TAG, '编排模式 read_and_paste_to_app 注入了 ' + (steps.length - before) + ' 个步骤');
    }
    this.deps.log.info(TAG, '编排结果: ' + steps.map((s) => s.skill).join(' → '));
    return planOf(steps, sentence);
  }
}

// The pointer's judge, in three layers: the fixed routes; a model choosing among the skills that
// fit the target's type; the general judge of the desktop assistant.
import { FOLLOW_UP_WAITS, PREPARATORY_STEPS, normalizeParams } from '../../skills/planner/judge_tables';
import type { ChatMessage } from '../../skills/planner/model';
import { planOf, stepOf, type PlanStep, type SkillPlan } from '../../skills/planner/plan';
import type { SkillDefinition } from '../../skills/types';
import type { PerformanceMonitor } from './performance';
import { routeAction, type PointerPlan, type PointerReference } from './router';
import { skillLine, type KiteSession } from './sessions';

const TAG = 'KiteSkillJudge';

export interface KiteJudgeResult {
  resolvedBy: 'skill' | 'chat' | 'error';
  isChat: boolean;
  plan?: SkillPlan | PointerPlan;
  elapsedMs: number;
  aiOutput?: string;
  error?: string;
  // The plan came from a model: steps that write, move or type are confirmed first.
  fromModel?: boolean;
}

export interface KiteJudgeDeps {
  registry: { get(name: string): SkillDefinition | undefined; has(name: string): boolean };
  chat(messages: ChatMessage[]): Promise<string>;
  fallback: { process(sentence: string, opts: { chatHistory?: ChatMessage[]; contextReferences?: PointerReference[] }): Promise<KiteJudgeResult> };
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void };
  now?: () => number;
  perf?: PerformanceMonitor;
}

// Words of a request and the skills they bring beyond the target's own.
const EXPANSIONS: [string[], string[]][] = [
  [['搜索', '查找', '检索'], ['web.search', 'fs.search']],
  [['找'], ['fs.search']],
  [['google', 'baidu', '百度'], ['web.search']],
  [['翻译', '译', 'translate', '英文', '中文', '日文'], []],
  [['生成图片', '创建图片', '画', '绘制', '作图', '图片', '图像'], ['ai.image_generate']],
  [['压缩', '打包'], ['fs.compress']],
  [['解压', '解包', '解压缩', 'unzip', 'rar'], ['fs.decompress']],
  [['zip'], ['fs.compress', 'fs.decompress']],
  [['统计', '大小', '多大'], ['fs.disk_usage', 'fs.folder_summary']],
  [['空间', '占用', '容量'], ['fs.disk_usage']],
  [['分析', '概况'], ['fs.folder_summary']],
  [['整理', '分类', '归类'], ['fs.organize']],
  [['复制', 'copy'], ['sys.clipboard_set']],
  [['粘贴', '剪贴板'], ['sys.clipboard_get', 'sys.clipboard_set']],
  [['paste'], ['sys.clipboard_get']],
  [['点击'], ['sys.uia_invoke', 'input.mouse_click_at']],
  [['按钮', '菜单'], ['sys.uia_invoke']],
  [['输入', '打字'], ['input.type']],
  [['快捷键'], ['input.shortcut']],
  [['关闭', '退出'], ['sys.kill_app']],
  [['聚焦', '切换'], ['sys.window_focus_precise']],
  [['截图', '截屏', 'screenshot'], ['screen.capture']],
  [['识别', 'ocr', '提取文字', '文字识别'], ['ocr.extract']],
  [['excel', '表格', '工作表', '筛选', '求和', '计算'], ['data.excel_process']],
  [['排序'], ['fs.organize', 'data.excel_process']],
  [['下载', '获取', '抓取', '爬', '网页', 'url', 'http'], ['web.fetch_content']],
  [['重命名', '改名', 'rename', '移动', '移到', 'move'], ['fs.move']],
  [['删除', '删掉', '清理', 'delete', 'remove'], ['fs.delete']],
  [['新建'], ['fs.mkdir', 'fs.write']],
  [['创建文件夹', '创建目录', 'mkdir'], ['fs.mkdir']],
  [['信息'], ['fs.info', 'sys.get_system_stats']],
  [['属性', '详情', 'info'], ['fs.info']],
  [['等待', '延迟', '暂停', 'wait', 'sleep'], ['sys.wait']],
];

const IMAGE = /\.(png|jpe?g|bmp|webp|gif)$/i;

// A model's answer without fences and thinking, as the object it holds, or undefined.
function jsonOf(reply: string): unknown {
  const t = String(reply ?? '')
    .replace(/<thinking>[\s\S]*?<\/thinking>/gi, '')
    .replace(/```(?:json)?/gi, '')
    .trim();
  const a = t.indexOf('{');
  if (a < 0) return undefined;
  // The first balanced block, strings respected.
  let depth = 0;
  let inString = false;
  for (let i = a; i < t.length; i++) {
    const c = t[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) {
      try {
        return JSON.parse(t.slice(a, i + 1));
      } catch {
        return undefined;
      }
    }
  }
  return undefined;
}

export interface ChosenSkill {
  name: string;
  params: Record<string, unknown>;
  reason?: string;
}

export class KiteSkillJudge {
  private session: KiteSession | null = null;

  constructor(private readonly deps: KiteJudgeDeps) {}

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  async process(request: string, session: KiteSession | null, opts: { contextReferences?: PointerReference[]; chatHistory?: ChatMessage[] } = {}): Promise<KiteJudgeResult> {
    const start = this.now();
    const refs = opts.contextReferences ?? [];
    const t0 = this.deps.perf?.start('skill_judge_router');
    const routed = routeAction(request, refs);
    t0?.end();
    if (routed) return { resolvedBy: 'skill', isChat: false, plan: routed, elapsedMs: this.now() - start };
    if (session && session.targetType !== 'unknown' && session.skills.available.length) {
      const t1 = this.deps.perf?.start('skill_judge_session_ai');
      try {
        const r = await this.judgeWithSessionSkills(request, session, opts.chatHistory ?? []);
        t1?.end();
        if (r) return r;
      } catch (e) {
        this.deps.log.warn(TAG, '会话技能判断失败，转入通用判断:', e);
      }
    }
    const t2 = this.deps.perf?.start('skill_judge_fallback');
    const r = await this.deps.fallback.process(request, { chatHistory: opts.chatHistory, contextReferences: refs });
    t2?.end();
    return r.plan ? { ...r, fromModel: true } : r;
  }

  offeredSkills(request: string, session: KiteSession): SkillDefinition[] {
    const offered = [...session.skills.available];
    const names = new Set(offered.map((s) => s.name));
    const l = request.toLowerCase();
    let added = 0;
    for (const [words, skills] of EXPANSIONS) {
      if (!words.some((w) => l.includes(w))) continue;
      for (const n of skills) {
        const s = this.deps.registry.get(n);
        if (s && !names.has(n)) {
          names.add(n);
          offered.push(s);
          added++;
        }
      }
    }
    this.deps.perf?.record('skill_expand', added);
    return offered;
  }

  async judgeWithSessionSkills(request: string, session: KiteSession, history: readonly ChatMessage[]): Promise<KiteJudgeResult | null> {
    const start = this.now();
    const offered = this.offeredSkills(request, session);
    const m = session.metadata;
    const c = session.content;
    const target = [
      '名称：' + m.name,
      '路径：' + (m.resolvedPath || '无'),
      '类型：' + session.targetType + (m.isDirectory ? '（文件夹）' : ''),
      ...(m.browserUrl ? ['网址：' + m.browserUrl] : []),
      ...(m.ocrCaptureRequested ? ['中键 OCR 区域：是' + (m.ocrCaptureSource ? '，来源 ' + m.ocrCaptureSource : '') + (m.ocrCaptureRegion ? '，区域 ' + JSON.stringify(m.ocrCaptureRegion) : '')] : []),
      ...(c.screenshotPath ? ['已缓存截图：' + c.screenshotPath] : []),
      ...(c.ocrText ? ['已缓存 OCR 文字：' + c.ocrText.length + ' 字符'] : []),
    ].join('\n');
    const system = [
      '你是桌面意图分析器。用户用 Kite 指针选中了一个目标，请判断这句话是要对目标执行操作（skill：打开、读取、删除、复制、分析等），还是普通对话（chat：聊天、回答、写作、翻译）。',
      '【目标】\n' + target,
      '【可用技能】\n' + offered.map(skillLine).join('\n'),
      '合法技能名：' + offered.map((s) => s.name).join(', '),
      '【输出】只输出严格 JSON，不要其他文字：\n{"type":"chat","reason":"理由"}\n或 {"type":"skill","skills":[{"name":"技能名","params":{参数},"reason":"理由"}]}',
      '【规则】\n1. 技能名必须从合法技能名中原样复制。\n2. 路径使用目标的完整路径。\n3. 截图使用已缓存截图。\n4. 已有缓存 OCR 文字时，总结、解释、翻译属于 chat，不要重复 ocr.extract，除非用户要求重新识别、原始文字或保存。\n5. 重命名用 fs.move，destination 与原路径只差文件名（目录和扩展名保持不变），忽略“成”“为”“叫”等连接词。',
    ].join('\n\n');
    const messages: ChatMessage[] = [
      { role: 'system', content: system },
      ...history.filter((h) => h.role === 'user' || h.role === 'assistant').slice(-4),
      { role: 'user', content: request },
    ];
    const reply = await this.deps.chat(messages);
    this.session = session;
    try {
      return this.parseResponse(reply, request, this.now() - start, offered);
    } finally {
      this.session = null;
    }
  }

  parseResponse(reply: string, request: string, elapsedMs: number, offered?: readonly SkillDefinition[]): KiteJudgeResult | null {
    const o = jsonOf(reply) as { type?: unknown; reason?: unknown; skills?: unknown } | undefined;
    if (o && o.type === 'chat') return { resolvedBy: 'chat', isChat: true, elapsedMs, aiOutput: typeof o.reason === 'string' ? o.reason : '' };
    if (o && o.type === 'skill' && Array.isArray(o.skills)) {
      const allowed = offered ? new Set(offered.map((s) => s.name)) : null;
      const chosen: ChosenSkill[] = (o.skills as unknown[])
        .filter((s): s is { name: string; params?: unknown; reason?: unknown } => !!s && typeof (s as { name?: unknown }).name === 'string')
        .filter((s) => (allowed ? allowed.has(s.name) : this.deps.registry.has(s.name)))
        .map((s) => ({ name: s.name, params: s.params && typeof s.params === 'object' && !Array.isArray(s.params) ? { ...(s.params as Record<string, unknown>) } : {}, reason: typeof s.reason === 'string' ? s.reason : '' }));
      if (chosen.length) return { resolvedBy: 'skill', isChat: false, elapsedMs, plan: this.orchestrate(chosen, request), fromModel: true };
    }
    this.deps.log.warn(TAG, '无法解析会话技能判断输出: ' + String(reply ?? '').slice(0, 200));
    return null;
  }

  applySessionParamDefaults(skill: string, params: Record<string, unknown>, session: KiteSession | null = this.session): Record<string, unknown> {
    if (!session) return params;
    const p = { ...params };
    const path = session.metadata.resolvedPath;
    const key = session.metadata.windowTitle;
    const shot = session.content.screenshotPath;
    const put = (k: string, v: unknown) => {
      if ((p[k] === undefined || p[k] === null || p[k] === '') && v !== undefined && v !== null && v !== '') p[k] = v;
    };
    if (['fs.read', 'fs.info', 'fs.delete'].includes(skill)) put('path', path);
    if (['fs.search', 'fs.list_dir'].includes(skill)) put('directory', path);
    if (skill === 'app.open') put('appName', path || key);
    if (skill === 'sys.kill_app') put('name', key);
    if (skill === 'screen.capture') {
      put('targetApp', key);
      put('skipValidation', true);
      put('initialDelay', 200);
    }
    if (skill === 'ocr.extract' || skill === 'ai.screen_analyze') put('imagePath', shot || (IMAGE.test(path) ? path : ''));
    return p;
  }

  orchestrate(chosen: readonly ChosenSkill[], request: string, session: KiteSession | null = this.session): SkillPlan {
    const names = new Set(chosen.map((c) => c.name));
    const shot = session?.content.screenshotPath;
    const built: PlanStep[] = [];
    for (const c of chosen) {
      const params = this.applySessionParamDefaults(c.name, normalizeParams(c.name, c.params), session);
      const prep = PREPARATORY_STEPS[c.name];
      const skipCapture = prep?.skill === 'screen.capture' && !!shot;
      if (prep && !names.has(prep.skill) && !skipCapture) built.push(stepOf(prep.skill, { ...prep.parameters }, prep.rationale));
      built.push(stepOf(c.name, params, c.reason ?? ''));
      const w = FOLLOW_UP_WAITS[c.name];
      if (w) built.push(stepOf(w.skill, { ...w.parameters }, w.rationale));
    }
    const steps: PlanStep[] = [];
    for (const s of built) {
      const last = steps[steps.length - 1];
      if (last?.skill.startsWith('input.') && s.skill.startsWith('input.')) steps.push(stepOf('sys.wait', { duration: 300 }, '连续输入操作间留出系统处理时间'));
      steps.push(s);
    }
    let lastCapture = -1;
    steps.forEach((s, i) => {
      const p = s.parameters;
      if (s.skill === 'screen.capture') {
        if (!p.targetApp && session?.metadata.windowTitle) p.targetApp = session.metadata.windowTitle;
        p.skipValidation ??= true;
        p.initialDelay ??= 200;
        lastCapture = i;
      }
      if ((s.skill === 'ocr.extract' || s.skill === 'ai.screen_analyze') && !p.imagePath) {
        if (shot) p.imagePath = shot;
        else if (lastCapture >= 0) p.imagePath = '{{STEP_' + lastCapture + '_RESULT.path}}';
      }
    });
    return planOf(steps, request);
  }
}

// What the popup does with a typed request: typed commands, answers straight from what is known
// about the target, routed or judged skill plans run by the executor, and the model's streamed
// answer. One answer runs at a time; a stop or a newer answer drops the older one's late work.
import type { ChatMessage } from '../../skills/planner/model';
import type { PlanExecutionResult, SkillPlan } from '../../skills/planner/plan';
import type { Conversation, PopupMessage } from './conversation';
import { extensionOf, text, type PickedElement } from './element';
import type { KiteJudgeResult, KiteSkillJudge } from './judge';
import { afterSkillPrompt, contentSection, fullPrompt, sessionNote } from './prompts';
import { directResultText, feedbackText } from './results';
import { chooseReference, patternOf, routeAction, type PointerPlan } from './router';

export interface PipelineDeps {
  conversation: Conversation;
  judge: Pick<KiteSkillJudge, 'process'>;
  execute(plan: SkillPlan, context: Record<string, unknown>): Promise<PlanExecutionResult>;
  // A streamed model answer (temperature 0.3, the active provider's default model).
  stream(messages: ChatMessage[], onChunk: (t: string) => void, signal: AbortSignal): Promise<void>;
  skillSummary(): string;
  exists(path: string): Promise<boolean>;
  // Asks the user; true to go on.
  confirm(question: string): Promise<boolean>;
  repick(): void;
  // Web search context for the question, or null.
  search?(question: string, signal: AbortSignal): Promise<string | null>;
  persist?(m: PopupMessage): void;
  sleep(ms: number): Promise<void>;
  now(): number;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void };
}

export type Phase = 'idle' | 'thinking' | 'executing' | 'streaming';

const TAG = 'KiteChat';
export const THINKING = '😕 正在思考...';
export const EXECUTING = '⚙️ 正在执行...';
export const SEARCHING = '🔍 正在搜索...';
export const COMPOSING = '✨ 正在整理回复...';
const PLACEHOLDERS = [COMPOSING, THINKING, EXECUTING, SEARCHING];
const STOPPED = '（已停止回复）';

const REPICK = /^(?:重新选择|重新选|重选目标|换个目标|再选一个|选择新目标)$/;
const CLEAR = /不要管这个了|不用管这个了|别管这个了|清除目标|清空目标|取消目标|不要引用当前|普通聊天/;
const TARGET_WORDS = /这个|这段|当前|选中|目标|文件|文件夹|窗口|应用|页面|内容|文字|路径|名称|名字|打开|关闭|删除|复制|粘贴|重命名|改名|修改名称|移动|压缩|解压|截图|识别|总结|分析|读取|查看/;
const SMALL_TALK = /^(?:你好|嗨|hello|hi\b|你是谁|介绍一下自己|我们聊聊天|随便聊聊|讲个笑话|现在几点|今天几号|今天星期几|天气怎么样)/i;
const COMPOSE = /(?:写|生成|撰写|起草|创作)(?:一篇|一封|一份|一段|个)?[^，。]{0,12}(?:文章|文案|邮件|描述|方案|计划)/;
const ACTIONS = /修改名称|修改文件名|重命名|改名|更名|改成|删除|删掉|移除|复制|拷贝|粘贴|打开|运行|启动|关闭|退出|移动|移到|压缩|解压|新建|创建|写入|保存/;
const CONTENT_ASK = /总结|分析|内容|读取|识别|意思|含义|解释|作用|用途|怎么用|如何使用|为什么|是否适合|区别|讲了什么|写了什么/;
const PATH_ASK = /路径|位置|在哪里|在哪儿|目录/;
const PATH_ACTION = /打开|移动|复制|删除|搜索/;
const NAME_ASK = /文件名|名称|名字|叫什么/;
const KIND_ASK = /这是什么文件|什么文件|文件类型|文件格式|(?:这个|当前|选中的?|目标)\s*(?:文件|文件夹|窗口|东西|对象)?\s*是什么/;
const LISTING_ASK = /里面有什么|有什么文件|有哪些文件|列出|查看|看看|看下|浏览|目录|文件夹内容|几个|多少|数量|统计|有多少/;
const LISTING_NOT = /读取|总结|分析|删除|移动|复制到|重命名|搜索/;
const CONTENT_NOT = /复制|拷贝|粘贴|贴到|写入|保存|生成|导出|发送|打开|移动|删除|重命名|改名|替换|关闭|执行|运行/;
const LONG_WAIT = /内容|写了什么|讲了什么|里面有什么|总结|概括|分析|读取|识别|查看|看一下|看看|文字|数据|屏幕|窗口|按钮|菜单|页面|点击|点一下|单击|按下|控件|选项卡|标签页/;
const AUTH = /401|403|forbidden|access denied|unauthorized|无法获取|认证失败|鉴权|invalid user|api key/i;
const HINTED = /network|fetch|连接|网络|401|403|unauthorized|api key|鉴权|认证|配置|config|timeout|超时/i;
const HINT = '💡 请先确认是否已开启并配置了可用的 AI 大模型（可点击主窗口的“模型”设置进行检查）。';
// Steps a model planned that change files or type into other programs: the user confirms them.
const CONFIRMED = new Set(['fs.write', 'fs.move', 'fs.copy', 'fs.organize', 'fs.batch_rename', 'input.type', 'input.key', 'input.shortcut']);

const PROGRESS: Record<string, string> = {
  'fs.list_dir': '📂 正在读取目录内容...', 'fs.search': '🔎 正在搜索文件...', 'fs.read': '📖 正在读取文件...', 'fs.info': 'ℹ️ 正在读取文件信息...', 'fs.write': '📝 正在创建文件...', 'fs.mkdir': '📁 正在创建文件夹...',
  'fs.copy': '📋 正在复制...', 'fs.move': '✏️ 正在移动或重命名...', 'fs.delete': '🗑️ 正在删除...', 'fs.compress': '🗜️ 正在压缩...', 'fs.decompress': '📦 正在解压...', 'ocr.extract': '🔤 正在识别文字...', 'screen.capture': '📸 正在截图...', 'app.open': '🚀 正在打开...',
};

const KINDS: [RegExp, string][] = [
  [/^\.docx?$/, 'Word 文档'], [/^\.xlsx?$/, 'Excel 表格'], [/^\.pptx?$/, 'PowerPoint 演示文稿'], [/^\.pdf$/, 'PDF 文档'], [/^\.txt$/, '文本文件'], [/^\.md$/, 'Markdown 文档'], [/^\.csv$/, 'CSV 表格文件'],
  [/^\.json$/, 'JSON 数据文件'], [/^\.(png|jpe?g|gif|bmp|webp|svg|ico)$/, '图片文件'], [/^\.(zip|rar|7z)$/, '压缩包'], [/^\.exe$/, '可执行程序'], [/^\.lnk$/, '快捷方式'],
];
export function kindOf(e: PickedElement, path: string): string {
  const ext = extensionOf(path || text(e.name));
  const hit = KINDS.find(([re]) => re.test(ext));
  if (hit) return hit[1];
  if (e.is_directory) return '文件夹';
  if (path) return '文件';
  if (e.control_type === 'Window') return '应用窗口';
  if (e.process_name) return '来自 ' + e.process_name + ' 的界面元素';
  if (e.control_type) return e.control_type + ' 控件';
  return '目标对象';
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class PointerChat {
  phase: Phase = 'idle';
  private generation = 0;
  private controller: AbortController | null = null;
  private answer: PopupMessage | null = null;

  constructor(private readonly deps: PipelineDeps) {}

  get busy(): boolean {
    return this.phase !== 'idle';
  }

  private get conv(): Conversation {
    return this.deps.conversation;
  }

  private say(content: string, type: string, role: PopupMessage['role'] = 'assistant'): PopupMessage {
    const m = this.conv.add(role, content, { type });
    this.deps.persist?.(m);
    return m;
  }

  private current(gen: number): boolean {
    return gen === this.generation;
  }

  async sendMessage(input: string): Promise<void> {
    const request = input.trim();
    if (!request || this.busy) return;
    const conv = this.conv;
    if (REPICK.test(request)) {
      this.deps.repick();
      return;
    }
    if (CLEAR.test(request)) {
      this.say(request, 'user', 'user');
      conv.clearTarget();
      this.say('已清除当前目标。现在我会按普通聊天来回答。', 'kite_instant_reply');
      return;
    }
    this.say(request, 'user', 'user');
    const gen = ++this.generation;
    this.controller = new AbortController();
    this.phase = 'thinking';
    try {
      await this.answerRequest(request, gen);
    } finally {
      if (this.current(gen)) {
        this.phase = 'idle';
        this.controller = null;
        this.answer = null;
      }
    }
  }

  private async answerRequest(request: string, gen: number): Promise<void> {
    const conv = this.conv;
    const l = request.toLowerCase();
    if (conv.target && !TARGET_WORDS.test(request) && (SMALL_TALK.test(request) || COMPOSE.test(request))) {
      conv.clearTarget();
      return this.modelAnswer(request, gen, { plain: true });
    }
    const instant = this.instantAnswer(request);
    if (instant) {
      this.say(instant, 'kite_instant_reply');
      return;
    }
    const session = conv.session;
    if (session?.metadata.isDirectory && LISTING_ASK.test(request) && !LISTING_NOT.test(request)) {
      const listing = conv.cachedListing(session.metadata.resolvedPath, patternOf(l)?.pattern);
      if (listing) {
        this.say(listing, 'kite_cached_directory_list');
        return;
      }
    }
    if (conv.target && CONTENT_ASK.test(request) && !CONTENT_NOT.test(request)) {
      await conv.waitForEnrichment(900, this.deps.sleep);
      if (!this.current(gen)) return;
      const content = this.cachedContent();
      if (content) return this.contentAnswer(gen, content);
    }
    if (conv.references.length) {
      const plan = routeAction(request, conv.references);
      if (plan?.skipEnrichmentWait) return this.runRouted(plan, gen);
    }
    if (conv.target) {
      const ok = await conv.waitForEnrichment(LONG_WAIT.test(request) ? 3500 : 1200, this.deps.sleep);
      if (!ok) this.deps.log.info(TAG, '等待上下文增强超时，继续处理');
      if (!this.current(gen)) return;
    }
    return this.fullAnswer(request, gen);
  }

  private instantAnswer(request: string): string | null {
    const conv = this.conv;
    if (ACTIONS.test(request) || CONTENT_ASK.test(request)) return null;
    const ref = chooseReference(request, conv.references);
    const e = (ref?.contextData ?? conv.target) as PickedElement | null;
    if (!e || (!ref && !conv.target)) return null;
    const path = text(ref?.path) || text(e.resolved_file_path) || text(e.shortcut_path);
    const name = text(ref?.name) || text(e.name) || '未命名目标';
    if (PATH_ASK.test(request) && !PATH_ACTION.test(request)) return path ? '这个目标的路径是：' + path : '我目前只拿到了目标名称「' + name + '」，还没有解析到它的本地路径。';
    if (NAME_ASK.test(request)) return '这个目标的名称是「' + name + '」。';
    const carriesText = !!(text(e.text_content) || text(e.selected_text) || text(e.ocr_text));
    if (KIND_ASK.test(request) && !(carriesText && request.replace(/[？?！!。\s]/g, '') === '这是什么')) {
      return '这是一个' + kindOf(e, path) + '，名称是「' + name + '」。' + (path ? '\n路径：' + path : '');
    }
    return null;
  }

  private cachedContent(): string {
    const conv = this.conv;
    const t = conv.target;
    const s = conv.session;
    if (!t) return '';
    if (t.ocr_capture_requested && (s?.content.ocrText || t.ocr_text)) return text(s?.content.ocrText || t.ocr_text);
    const path = text(t.resolved_file_path);
    const file = s?.content.text && s.metadata.resolvedPath ? s.content.text : path ? conv.cachedFile(path) : null;
    return file || text(t.text_content) || text(s?.content.ocrText || t.ocr_text);
  }

  private beginAnswer(initial: string): PopupMessage {
    const m = this.conv.add('assistant', initial, { type: 'answer' });
    this.answer = m;
    return m;
  }

  private context(): Record<string, unknown> {
    const t = this.conv.target ?? {};
    const s = this.conv.session;
    return {
      kiteTarget: t,
      windowTitle: text(t.window_title) || text(t.name),
      processName: text(t.process_name),
      prefetched: s ? { uiaTree: s.content.uiaTree, ocrText: s.content.ocrText, screenshotPath: s.content.screenshotPath, screenshotMetadata: s.content.screenshotMetadata } : undefined,
    };
  }

  // Caches what a run read: file contents, the session's text, folder listings.
  private learn(result: PlanExecutionResult): void {
    const conv = this.conv;
    for (const s of result.steps) {
      if (s.status !== 'success') continue;
      const d = (s.data ?? {}) as Record<string, unknown>;
      const p = (s.parameters ?? {}) as Record<string, unknown>;
      if (s.skill === 'fs.read' && typeof d.content === 'string') {
        const path = text(p.path) || text(d.filePath);
        conv.rememberFile(path, d.content);
        if (conv.session && conv.session.metadata.resolvedPath === path) conv.session.content.text = d.content;
      }
      if (s.skill === 'fs.list_dir') conv.rememberListing(text(p.directory), text(p.pattern) || undefined, directResultText({ steps: [], originalPrompt: '', isDirectResponse: false, skipAiSummary: true, skipEnrichmentWait: true }, { ...result, steps: [s] }));
    }
  }

  // Paths a plan would overwrite that exist already.
  private async clashes(plan: PointerPlan | SkillPlan): Promise<string[]> {
    const out: string[] = [];
    for (const p of (plan as PointerPlan).refuseExisting ?? []) if (await this.deps.exists(p).catch(() => false)) out.push(p);
    return out;
  }

  // Runs a plan into answer `m`: refused when it would overwrite, the feedback put before the
  // answer. Null when nothing more is to be said (refused, failed, or a newer answer runs).
  private async runPlan(plan: PointerPlan | SkillPlan, m: PopupMessage, gen: number, o: { feedbackType: string; errorType?: string; failedPrefix: string }): Promise<{ result: PlanExecutionResult; start: number } | null> {
    const fail = (content: string) => {
      m.content = content;
      if (o.errorType) m.type = o.errorType;
      this.deps.persist?.(m);
      return null;
    };
    const clash = await this.clashes(plan);
    if (!this.current(gen)) return null;
    if (clash.length) return fail('操作未完成：「' + clash[0] + '」已存在，为避免覆盖没有执行。');
    this.phase = 'executing';
    const start = this.deps.now();
    let result: PlanExecutionResult;
    try {
      result = await this.deps.execute(plan, this.context());
    } catch (e) {
      return this.current(gen) ? fail(o.failedPrefix + errText(e)) : null;
    }
    if (!this.current(gen)) return null;
    this.learn(result);
    const feedback = this.conv.add('system', feedbackText(result, this.deps.now() - start, this.source()), { isSystemFeedback: true, type: o.feedbackType });
    this.moveBefore(feedback, m);
    this.deps.persist?.(feedback);
    return { result, start };
  }

  private async runRouted(plan: PointerPlan, gen: number): Promise<void> {
    const m = this.beginAnswer(PROGRESS[plan.steps[0]?.skill] ?? EXECUTING);
    const ran = await this.runPlan(plan, m, gen, { feedbackType: 'kite_local_action_feedback', errorType: 'kite_local_action_error', failedPrefix: '操作未完成：' });
    if (!ran) return;
    if (plan.skipAiSummary) {
      m.content = directResultText(plan, ran.result);
      m.type = ran.result.steps.some((s) => s.status === 'failed') ? 'kite_local_action_error' : 'kite_local_action';
      this.deps.persist?.(m);
      return;
    }
    m.type = 'kite_pre_routed_skill';
    await this.streamInto(m, gen, this.modelMessages(afterSkillPrompt(this.conv.session, this.sessionContent()), m));
  }

  private source(): string {
    const t = this.conv.target;
    return text(t?.resolved_file_path) || text(t?.name) || '未命名目标';
  }

  private sessionContent(): string {
    const s = this.conv.session;
    if (!s) return '';
    return (s.metadata.ocrCaptureRequested ? s.content.ocrText : s.content.text) || '';
  }

  private moveBefore(m: PopupMessage, before: PopupMessage): void {
    const list = this.conv.messages;
    const i = list.findIndex((x) => x.id === m.id);
    if (i >= 0) list.splice(i, 1);
    const j = list.findIndex((x) => x.id === before.id);
    list.splice(j < 0 ? list.length : j, 0, m);
  }

  private judgeHistory(): ChatMessage[] {
    return this.conv.messages
      .filter((m) => m.content && !(m.role === 'system' && !m.isSystemFeedback) && m !== this.answer && m.id !== this.answer?.id)
      .slice(0, -1)
      .slice(-10)
      .map((m) => ({ role: m.role === 'system' ? 'user' : m.role, content: m.role === 'assistant' && m.content.length > 80 ? this.digest(m.content) : m.content }));
  }

  private digest(t: string): string {
    const parts: string[] = [];
    const files = [...new Set(t.match(/(?:[a-z]:\\|\/)[^\s"'<>|*?`，。；、（）()]+\.[a-z0-9]{1,5}/gi) ?? [])].slice(0, 3);
    if (files.length) parts.push('涉及文件: ' + files.join(', '));
    if (/读取|内容/.test(t)) parts.push('操作: 读取文件');
    else if (/生成|导出/.test(t)) parts.push('操作: 生成/导出文件');
    else if (/搜索|找到/.test(t)) parts.push('操作: 搜索');
    else if (/复制|粘贴/.test(t)) parts.push('操作: 复制/粘贴');
    const rows = t.split('\n').filter((x) => /^\s*\|.*\|\s*$/.test(x)).slice(0, 3);
    if (rows.length) parts.push('数据快照:\n' + rows.join('\n'));
    if (!parts.length) parts.push('回复长度: ' + t.length + '字符');
    return '[assistant 已回复: ' + parts.join('; ') + ']';
  }

  private async fullAnswer(request: string, gen: number): Promise<void> {
    const conv = this.conv;
    const m = this.beginAnswer(THINKING);
    const history = this.judgeHistory();
    const note = conv.session ? sessionNote(conv.session) : '';
    let judged: KiteJudgeResult;
    try {
      judged = await this.deps.judge.process(request, conv.session, { contextReferences: conv.references, chatHistory: note ? [{ role: 'system', content: note }, ...history] : history });
    } catch (e) {
      judged = { resolvedBy: 'error', isChat: false, elapsedMs: 0, error: errText(e) };
    }
    if (!this.current(gen)) return;
    const plan = judged.plan as PointerPlan | undefined;
    if (plan && plan.steps?.length) {
      const risky = judged.fromModel ? plan.steps.filter((s) => CONFIRMED.has(s.skill)) : [];
      if (risky.length) {
        const ok = await this.deps.confirm('即将执行：' + risky.map((s) => s.skill + ' ' + JSON.stringify(s.parameters)).join('；') + '。确定继续吗？');
        if (!this.current(gen)) return;
        if (!ok) {
          m.content = '已取消该操作。';
          this.deps.persist?.(m);
          return;
        }
      }
      m.content = EXECUTING;
      const ran = await this.runPlan(plan, m, gen, { feedbackType: 'skill_feedback', failedPrefix: '⚠️ 回复被中断：' });
      if (!ran) return;
      const { result, start } = ran;
      if (plan.skipAiSummary) {
        const wait = 520 - (this.deps.now() - start);
        if (wait > 0) await this.deps.sleep(wait);
        if (!this.current(gen)) return;
        m.content = directResultText(plan, result);
        this.deps.persist?.(m);
        return;
      }
      return this.streamInto(m, gen, this.modelMessages(afterSkillPrompt(conv.session, this.sessionContent()), m));
    }
    if (judged.resolvedBy === 'error' && judged.error && AUTH.test(judged.error)) {
      m.content = '⚠️ AI 模型调用失败：' + judged.error + '\n\n' + HINT;
      this.deps.persist?.(m);
      return;
    }
    return this.modelAnswer(request, gen, { message: m });
  }

  private async contentAnswer(gen: number, content: string): Promise<void> {
    const t = this.conv.target!;
    const m = this.beginAnswer(COMPOSING);
    m.type = 'kite_cached_content_reply';
    const prompt = ['你是 Orbitane 桌面智能助理。请用中文、Markdown 回答用户关于选中目标的问题。', contentSection(text(t.name) || '未命名目标', text(t.resolved_file_path), content)].join('\n\n');
    await this.streamInto(m, gen, this.modelMessages(prompt, m), { stopped: 'kite_cached_content_stopped', failed: 'kite_cached_content_error' });
  }

  private async modelAnswer(request: string, gen: number, o: { plain?: boolean; message?: PopupMessage }): Promise<void> {
    const m = o.message ?? this.beginAnswer(COMPOSING);
    let searchContext: string | null = null;
    if (this.deps.search && this.controller) {
      m.content = SEARCHING;
      searchContext = await this.deps.search(request, this.controller.signal).catch(() => null);
      if (!this.current(gen)) return;
    }
    m.content = COMPOSING;
    const conv = this.conv;
    const prompt = fullPrompt({ skillSummary: this.deps.skillSummary(), target: o.plain ? null : conv.target, references: o.plain ? [] : conv.references, session: o.plain ? null : conv.session, searchContext });
    await this.streamInto(m, gen, this.modelMessages(prompt, m));
  }

  // The system prompt and the conversation so far, without this answer and without plain system
  // messages; feedback after the first is sent as the user's.
  private modelMessages(system: string, answer: PopupMessage): ChatMessage[] {
    const out: ChatMessage[] = [{ role: 'system', content: system }];
    let feedbacks = 0;
    for (const m of this.conv.messages) {
      if (m.id === answer.id || !m.content) continue;
      if (m.role === 'system') {
        if (!m.isSystemFeedback) continue;
        out.push({ role: feedbacks++ === 0 ? 'system' : 'user', content: m.content });
        continue;
      }
      out.push({ role: m.role, content: m.role === 'assistant' ? m.content.replace(/```json[\s\S]*?```|\{\s*"type"\s*:\s*"skill"[\s\S]*?\}\s*\]\s*\}/g, '[已执行操作]') : m.content });
    }
    return out;
  }

  private async streamInto(m: PopupMessage, gen: number, messages: ChatMessage[], types: { stopped?: string; failed?: string } = {}): Promise<void> {
    const controller = this.controller;
    if (!controller) return;
    m.content = COMPOSING;
    this.phase = 'streaming';
    let got = false;
    try {
      await this.deps.stream(
        messages,
        (piece) => {
          if (!this.current(gen)) return;
          if (!got) {
            got = true;
            m.content = '';
          }
          m.content += piece;
        },
        controller.signal,
      );
      if (!this.current(gen)) return;
      if (!got) m.content = '';
    } catch (e) {
      if (!this.current(gen)) return;
      const msg = errText(e);
      m.content = (got ? m.content + '\n\n' : '') + '⚠️ 回复被中断：' + msg + (HINTED.test(msg) ? '\n\n' + HINT : '');
      if (types.failed) m.type = types.failed;
    }
    this.deps.persist?.(m);
  }

  stopGeneration(): void {
    if (!this.busy) return;
    this.generation++;
    this.controller?.abort();
    this.controller = null;
    const m = this.answer;
    if (m) {
      let c = m.content;
      for (const p of PLACEHOLDERS) c = c.split(p).join('');
      c = c.trim();
      m.content = c ? c + '\n\n' + STOPPED : '已停止回复。';
      if (m.type === 'kite_cached_content_reply') m.type = 'kite_cached_content_stopped';
      this.deps.persist?.(m);
    }
    this.answer = null;
    this.phase = 'idle';
  }

  clearFileContentCache(): void {
    this.conv.clearFileContentCache();
  }
}


// @vitest-environment happy-dom
// The popup's conversation and its requests: references and sessions, greetings that keep outside
// text as text, answers straight from the target, routed plans, model plans that are confirmed,
// streamed answers, and stop.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { Conversation } from '../../../web/assistant/pointer/conversation';
import { greetingFor, titleFor } from '../../../web/assistant/pointer/greeting';
import { KiteSkillJudge } from '../../../web/assistant/pointer/judge';
import { PointerChat, type PipelineDeps } from '../../../web/assistant/pointer/pipeline';
import { KiteContextStore } from '../../../web/assistant/pointer/sessions';
import type { PlanExecutionResult, SkillPlan } from '../../../web/skills/planner/plan';
import { renderMarkdown } from '../../../web/pages/safe_html';

const log = { info: () => {}, warn: () => {} };
const registry = { get: () => undefined, has: () => false };
let n = 0;

function conversation(readText = async (_p: string, _max: number) => null as { text: string; truncated: boolean } | null) {
  return new Conversation({ store: new KiteContextStore(registry), readText, uuid: () => 'id' + n++, now: () => 1000, random: () => 0, log });
}

function chat(over: Partial<PipelineDeps> & { conversation: Conversation }) {
  const streamed: string[][] = [];
  const executed: SkillPlan[] = [];
  const deps: PipelineDeps = {
    judge: { process: async () => ({ resolvedBy: 'chat', isChat: true, elapsedMs: 0 }) },
    execute: async (plan) => {
      executed.push(plan);
      return { output: '', files: [], steps: plan.steps.map((s) => ({ skill: s.skill, status: 'success' as const, parameters: s.parameters, data: {} })) } satisfies PlanExecutionResult;
    },
    stream: async (messages, onChunk) => {
      streamed.push(messages.map((m) => m.content));
      onChunk('答');
      onChunk('案');
    },
    skillSummary: () => '- fs.read: 读取文件',
    exists: async () => false,
    confirm: async () => true,
    repick: () => {},
    sleep: async () => {},
    now: () => 0,
    log,
    ...over,
  };
  return { c: new PointerChat(deps), streamed, executed };
}

const desktopFile = { _contextId: 'p1', name: '报告.docx', resolved_file_path: '/home/u/桌面/报告.docx', process_name: 'nautilus', _enrichmentComplete: true };
const last = (c: Conversation) => c.messages[c.messages.length - 1];

describe('the conversation', () => {
  it('an 11th pick drops reference #1 and is #11; a switch tells the model which reference is new', async () => {
    const c = conversation();
    for (let i = 1; i <= 11; i++) await c.handleRecord({ _contextId: 'r' + i, name: 'f' + i + '.txt' });
    expect(c.references.map((r) => r.index)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(c.messages.filter((m) => m.type === 'context_switch').at(-1)?.content).toContain('「引用 #11: f11.txt」');
    expect(last(c).content.startsWith('*(已切换目标)*\n\n')).toBe(true);
  });

  it('a 3 MB log file is read as its first 2 MiB and marked truncated', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ptr-log-'));
    const path = join(dir, 'big.log');
    writeFileSync(path, 'a'.repeat(3_000_000));
    const { readFileSync } = await import('node:fs');
    const c = conversation(async (p, max) => {
      const b = readFileSync(p);
      return { text: b.subarray(0, max).toString('utf8'), truncated: b.length > max };
    });
    await c.handleRecord({ _contextId: 'l', name: 'big.log', resolved_file_path: path });
    expect(c.session?.content.isTruncated).toBe(true);
    expect(c.session?.content.text).toBe('a'.repeat(2_097_152) + '\n\n... [文件超出 2MB 限制，内容已截断]');
  });

  it('a record of a cleared pick is stale; the same pick again refreshes what is known', async () => {
    const c = conversation();
    await c.handleRecord({ _contextId: 'x', name: 'w', control_type: 'Window', process_name: 'gedit' });
    expect(await c.handleRecord({ _contextId: 'x', name: 'w', control_type: 'Window', process_name: 'gedit', ocr_text: '字', _enrichmentComplete: true })).toBe('refreshed');
    expect(c.session?.content).toMatchObject({ ocrText: '字', capabilities: { ocr: 'available', screenshot: 'unavailable' } });
    c.clearTarget();
    expect(await c.handleRecord({ _contextId: 'x', name: 'w' })).toBe('stale');
  });
});

describe('greetings and titles', () => {
  it('a file name with markup is shown as text', () => {
    const html = renderMarkdown(greetingFor({ name: '<img src=x onerror=alert(1)>', resolved_file_path: '/home/u/<img src=x onerror=alert(1)>', is_directory: true }));
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img');
  });

  it.each([
    [{ name: 'a.docx' }, '我识别到你选中了桌面上的文件 **a.docx**，想让我帮你打开、复制、重命名、删除或查看它的信息吗？', '文件 (a.docx)'],
    [{ name: '文档', resolved_file_path: '/home/u/文档', is_directory: true }, '哈喽！我是文件夹 **文档**，要我帮你找找里面有什么宝贝吗？📂', '文件夹 (文档)'],
    [{ name: '报告.pdf', resolved_file_path: '/r/报告.pdf' }, '你好！我是 PDF 文件 **报告.pdf**，要帮你快速提取里面的核心信息吗？📑', 'PDF (报告)'],
    [{ name: '', process_name: 'gedit', ocr_capture_requested: true, ocr_capture_region: [0, 0, 200, 100] }, '我已经截取了 **Gedit** 中你用中键选择的这块区域（区域 200×100），正在识别里面的文字。你可以直接问我总结、解释、翻译、复制或继续处理这块内容。', 'Gedit'],
    [{ name: 'OK', control_type: 'Button', process_name: 'uia_fixture', window_title: 'Probe' }, '我识别到你选中了 **Uia Fixture** 中的 「OK」，想让我帮你做什么？✨', 'Uia Fixture'],
  ])('%o', (record, greeting, title) => {
    expect(greetingFor(record, () => 0)).toBe(greeting);
    expect(titleFor(record)).toBe(title);
  });
});

describe('requests', () => {
  it('a question for the path of a picked desktop file answers at once, without the model', async () => {
    const conv = conversation();
    await conv.handleRecord(desktopFile);
    const stream = vi.fn();
    const { c } = chat({ conversation: conv, stream });
    await c.sendMessage('这个文件在哪里？');
    expect(last(conv)).toMatchObject({ content: '这个目标的路径是：/home/u/桌面/报告.docx', type: 'kite_instant_reply' });
    await c.sendMessage('这是什么文件');
    expect(last(conv).content).toBe('这是一个Word 文档，名称是「报告.docx」。\n路径：/home/u/桌面/报告.docx');
    expect(stream).not.toHaveBeenCalled();
  });

  it('复制路径 runs the routed plan and answers its fixed message with no model call', async () => {
    const conv = conversation();
    await conv.handleRecord(desktopFile);
    const { c, executed, streamed } = chat({ conversation: conv });
    await c.sendMessage('复制路径');
    expect(executed[0].steps[0]).toMatchObject({ skill: 'sys.clipboard_set', parameters: { content: '/home/u/桌面/报告.docx' } });
    expect(last(conv)).toMatchObject({ content: '路径已复制到剪贴板。', type: 'kite_local_action' });
    expect(conv.messages.at(-2)?.content).toMatch(/^\[SkillEngine 执行反馈 \(0ms\)\]/);
    expect(streamed).toEqual([]);
  });

  it('"你好" with a picked window detaches from the target and chats normally', async () => {
    const conv = conversation();
    await conv.handleRecord({ _contextId: 'w', name: '编辑器', control_type: 'Window', process_name: 'gedit' });
    const { c, streamed } = chat({ conversation: conv });
    await c.sendMessage('你好');
    expect(conv.target).toBeNull();
    expect(streamed[0][0]).not.toContain('编辑器');
    expect(last(conv).content).toBe('答案');
  });

  it('a summary of a text file read at pick time answers from it, without a read skill', async () => {
    const conv = conversation(async () => ({ text: '第一章 内容很长', truncated: false }));
    await conv.handleRecord({ _contextId: 't', name: 'a.txt', resolved_file_path: '/home/u/a.txt', _enrichmentComplete: true });
    const { c, executed, streamed } = chat({ conversation: conv });
    await c.sendMessage('总结一下这个文件');
    expect(executed).toEqual([]);
    expect(streamed[0][0]).toContain('第一章 内容很长');
    expect(last(conv)).toMatchObject({ content: '答案', type: 'kite_cached_content_reply' });
  });

  it('a plan a model made that writes a file is asked first; a refusal runs nothing', async () => {
    const conv = conversation();
    await conv.handleRecord({ _contextId: 'd', name: '文档', resolved_file_path: '/home/u/文档', is_directory: true, _enrichmentComplete: true });
    const plan = { steps: [{ skill: 'fs.write', parameters: { path: '/home/u/文档/x.txt', content: 'hi' }, rationale: '' }], originalPrompt: '', isDirectResponse: false };
    const confirm = vi.fn(async () => false);
    const { c, executed } = chat({ conversation: conv, confirm, judge: { process: async () => ({ resolvedBy: 'skill', isChat: false, elapsedMs: 0, plan, fromModel: true }) } });
    await c.sendMessage('把今天的计划写进去一个新文件里');
    expect(confirm).toHaveBeenCalledWith(expect.stringContaining('fs.write'));
    expect(executed).toEqual([]);
    expect(last(conv).content).toBe('已取消该操作。');
  });

  it('creating a file that exists already is refused, not truncated', async () => {
    const conv = conversation();
    await conv.handleRecord({ _contextId: 'd', name: '文档', resolved_file_path: '/home/u/文档', is_directory: true, _enrichmentComplete: true });
    const { c, executed } = chat({ conversation: conv, exists: async (p) => p === '/home/u/文档/笔记.txt' });
    await c.sendMessage('新建文件 笔记');
    expect(executed).toEqual([]);
    expect(last(conv).content).toBe('操作未完成：「/home/u/文档/笔记.txt」已存在，为避免覆盖没有执行。');
  });

  it('stop keeps what arrived and marks the answer; the older answer\'s late pieces are dropped', async () => {
    const conv = conversation();
    let push!: (t: string) => void;
    let finish!: () => void;
    const { c } = chat({
      conversation: conv,
      stream: (_m, onChunk) =>
        new Promise<void>((r) => {
          push = onChunk;
          finish = r;
        }),
    });
    const running = c.sendMessage('讲个笑话');
    await vi.waitFor(() => expect(push).toBeDefined());
    push('从前');
    c.stopGeneration();
    push('有座山');
    finish();
    await running;
    expect(last(conv).content).toBe('从前\n\n（已停止回复）');
    expect(c.busy).toBe(false);
  });

  it('an authorisation failure of the judge names the model settings', async () => {
    const conv = conversation();
    const { c } = chat({ conversation: conv, judge: { process: async () => ({ resolvedBy: 'error', isChat: false, elapsedMs: 0, error: 'HTTP 401 unauthorized' }) } });
    await c.sendMessage('帮我规划一下');
    expect(last(conv).content).toBe('⚠️ AI 模型调用失败：HTTP 401 unauthorized\n\n💡 请先确认是否已开启并配置了可用的 AI 大模型（可点击主窗口的“模型”设置进行检查）。');
  });

  it('the judge sees the session and the real history', async () => {
    const conv = conversation();
    await conv.handleRecord({ _contextId: 'w', name: '编辑器', control_type: 'Window', process_name: 'gedit', _enrichmentComplete: true });
    const judge = new KiteSkillJudge({ registry, chat: async () => '{}', fallback: { process: async () => ({ resolvedBy: 'chat', isChat: true, elapsedMs: 0 }) }, log });
    const spy = vi.spyOn(judge, 'process');
    const { c } = chat({ conversation: conv, judge });
    await c.sendMessage('帮我规划一下');
    const history = spy.mock.calls[0][2]?.chatHistory ?? [];
    expect(history[0].content).toContain('[系统后台] 目标类型: app_window。');
  });
});

describe('the stored conversation', () => {
  it('one session per conversation; a message is stored once and updated as it changes', async () => {
    const { PointerLoft } = await import('../../../web/assistant/pointer/loft_store');
    const rows: { session: string; role: string; content: string; meta: unknown }[] = [];
    const sessions: string[] = [];
    const store = {
      createSession: async (_c: unknown, title?: string) => (sessions.push(title ?? ''), 's' + sessions.length),
      addMessage: async (session: string, role: string, content: string, meta?: unknown) => rows.push({ session, role, content, meta }),
      updateMessage: async (row: number, content: string, meta?: unknown) => void Object.assign(rows[row - 1], { content, meta }),
    };
    const loft = new PointerLoft(store, log);
    loft.persist({ id: 'early', role: 'user', content: '没有目标时' });
    loft.start({ name: '报告.docx' });
    loft.start({ name: '另一个' });
    const answer = { id: 'a1', role: 'assistant' as const, content: '📖 正在读取文件...', type: 'kite_pre_routed_skill' };
    loft.persist(answer);
    answer.content = '读完了';
    loft.persist(answer);
    await vi.waitFor(() => expect(rows).toEqual([{ session: 's1', role: 'assistant', content: '读完了', meta: { type: 'kite_pre_routed_skill' } }]));
    expect(sessions).toEqual(['报告.docx']);
    loft.end();
    loft.start({ name: '' });
    loft.persist({ id: 'b', role: 'system', content: '━━━ 上下文已切换 ━━━', isSystemFeedback: true, type: 'context_switch' });
    await vi.waitFor(() => expect(rows.at(-1)).toEqual({ session: 's2', role: 'system', content: '━━━ 上下文已切换 ━━━', meta: { type: 'context_switch', isSystemFeedback: true } }));
    expect(sessions).toEqual(['报告.docx', 'Kite指针会话']);
  });
});

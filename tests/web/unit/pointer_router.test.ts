// The pointer's fixed routes and its three-layer judge: everyday requests on a picked target
// become plans without a model, requests that would change something are routed only as short
// commands, and model answers (fenced, with thinking) become completed plans.
import { describe, expect, it, vi } from 'vitest';
import { routeAction, type PointerReference } from '../../../web/assistant/pointer/router';
import { KiteSkillJudge } from '../../../web/assistant/pointer/judge';
import { KiteContextStore } from '../../../web/assistant/pointer/sessions';
import type { SkillDefinition } from '../../../web/skills/types';

const file = (path: string, extra = {}): PointerReference => ({ index: 1, name: path.split('/').pop(), path, contextData: { resolved_file_path: path, name: path.split('/').pop(), ...extra } });
const dir = (path: string): PointerReference => ({ index: 1, name: path.split('/').pop(), path, contextData: { resolved_file_path: path, is_directory: true, name: path.split('/').pop() } });
const win: PointerReference = { index: 1, name: '记事本', contextData: { control_type: 'Window', name: '记事本', window_title: 'notes.txt - 记事本', process_name: 'gedit', screenshot_path: '/tmp/shot.png' } };
const pic = file('/home/u/图片/截图.png');

describe('routeAction', () => {
  const cases: [string, PointerReference[], string | null, Record<string, unknown>?, string?][] = [
    ['复制路径', [file('/home/u/a/草稿.docx')], 'sys.clipboard_set', { type: 'text', content: '/home/u/a/草稿.docx' }, '路径已复制到剪贴板。'],
    ['重命名为报告', [file('/home/u/a/草稿.docx')], 'fs.move', { source: '/home/u/a/草稿.docx', destination: '/home/u/a/报告.docx' }, '已重命名为「报告.docx」。'],
    ['重命名为../../etc/x', [file('/home/u/a/草稿.docx')], null],
    // A content change is no rename.
    ['把内容改成英文', [file('/home/u/a/草稿.docx')], null],
    ['这个文件夹里有几个pdf文件', [dir('/home/u/文档')], 'fs.list_dir', { directory: '/home/u/文档', pattern: '*.pdf', queryMode: 'count' }],
    ['关闭', [win], 'sys.window_focus_precise'],
    ['强制结束进程', [win], 'sys.kill_app', { name: 'gedit' }],
    // A closing word inside a sentence sends no Alt+F4.
    ['我想知道怎么停止自动更新', [win], null],
    ['总结一下', [pic], 'ocr.extract', { imagePath: '/home/u/图片/截图.png' }],
    ['提取文字', [pic], 'ocr.extract', undefined, '文字识别完成。'],
    ['新建文件 笔记', [dir('/home/u/文档')], 'fs.write', { path: '/home/u/文档/笔记.txt', content: '' }],
    ['移动到 /home/u/备份', [file('/home/u/a/草稿.docx')], 'fs.move', { destination: '/home/u/备份/草稿.docx' }],
    // A question about moving is no move.
    ['能不能把它移动到 /tmp 然后再说？', [file('/home/u/a/草稿.docx')], null],
    ['删除', [file('/home/u/a/草稿.docx')], 'fs.delete'],
    ['解压缩', [file('/home/u/a/包.zip')], 'fs.decompress', { archivePath: '/home/u/a/包.zip' }],
    ['这份资料的信息量大吗', [file('/home/u/a/草稿.docx')], null],
    ['点击 保存 按钮', [win], 'sys.uia_invoke', { targetName: '保存', windowTitle: 'notes.txt - 记事本' }],
  ];
  it.each(cases)('%s', (request, refs, skill, params, message) => {
    const plan = routeAction(request, refs);
    if (skill === null) return expect(plan).toBeNull();
    expect(plan?.steps[0].skill).toBe(skill);
    if (params) expect(plan?.steps.find((s) => s.skill === skill)?.parameters).toMatchObject(params);
    if (message) expect(plan?.directMessage).toBe(message);
  });

  it('closing a window focuses it, waits and sends Alt+F4; a created file must not exist yet', () => {
    expect(routeAction('关闭', [win])?.steps.map((s) => [s.skill, s.parameters])).toEqual([
      ['sys.window_focus_precise', { appTitle: 'notes.txt - 记事本' }],
      ['sys.wait', { duration: 120 }],
      ['input.shortcut', { keys: 'Alt+F4' }],
    ]);
    expect(routeAction('新建文件 笔记', [dir('/home/u/文档')])?.refuseExisting).toEqual(['/home/u/文档/笔记.txt']);
    expect(routeAction('总结一下', [pic])).toMatchObject({ skipEnrichmentWait: true, skipAiSummary: false });
  });

  it('a request naming the second file among three picks reference #2', () => {
    const refs = [1, 2, 3].map((i) => ({ ...file('/home/u/f' + i + '.txt'), index: i }));
    expect(routeAction('复制第2个文件的路径', refs)?.steps[0].parameters.content).toBe('/home/u/f2.txt');
    expect(routeAction('复制上一个的路径', refs)?.steps[0].parameters.content).toBe('/home/u/f2.txt');
    expect(routeAction('复制引用三的路径', refs)?.steps[0].parameters.content).toBe('/home/u/f3.txt');
  });
});

const skill = (name: string, required: string[] = []): SkillDefinition =>
  ({ name, description: name + ' 的说明', category: 'file', safetyLevel: 'safe', parameters: { type: 'object', properties: Object.fromEntries(required.map((r) => [r, { type: 'string' }])), required }, handler: async () => null }) as unknown as SkillDefinition;
const SKILLS = ['fs.read', 'fs.write', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info', 'app.open', 'fs.search', 'ocr.extract', 'screen.capture', 'web.search', 'fs.compress', 'input.type', 'input.shortcut', 'sys.window_focus_precise'].map((n) => skill(n, n === 'fs.read' ? ['path'] : []));
const registry = { get: (n: string) => SKILLS.find((s) => s.name === n), has: (n: string) => SKILLS.some((s) => s.name === n) };
const log = { info: () => {}, warn: () => {} };

function judgeWith(reply: string | Error) {
  const chat = vi.fn(async () => {
    if (reply instanceof Error) throw reply;
    return reply;
  });
  const fallback = { process: vi.fn(async () => ({ resolvedBy: 'chat' as const, isChat: true, elapsedMs: 0 })) };
  return { judge: new KiteSkillJudge({ registry, chat, fallback, log }), chat, fallback };
}
const session = (record: Record<string, unknown>) => new KiteContextStore(registry).createSession({ _contextId: 'c1', ...record });

describe('KiteSkillJudge', () => {
  it('a model answer in a json fence with a thinking block still parses, and the plan is completed from the session', async () => {
    const { judge } = judgeWith('<thinking>看一下目标</thinking>\n```json\n{"type":"skill","skills":[{"name":"fs.read","params":{},"reason":"读文件"}]}\n```');
    const s = session({ resolved_file_path: '/home/u/a.txt', name: 'a.txt' });
    const r = await judge.process('帮我把这个文件给大家讲讲', s, { contextReferences: [] });
    expect(r).toMatchObject({ resolvedBy: 'skill', fromModel: true });
    expect(r.plan?.steps).toEqual([expect.objectContaining({ skill: 'fs.read', parameters: { path: '/home/u/a.txt' } })]);
  });

  it('chat answers, unknown skills and unreadable answers: chat is chat, the rest goes to the general judge', async () => {
    const s = session({ resolved_file_path: '/home/u/a.txt', name: 'a.txt' });
    expect(await judgeWith('{"type":"chat","reason":"闲聊"}').judge.process('讲讲', s)).toMatchObject({ resolvedBy: 'chat', aiOutput: '闲聊' });
    for (const reply of ['{"type":"skill","skills":[{"name":"sys.format_disk"}]}', '我觉得应该读取文件', new Error('network down')]) {
      const { judge, fallback } = judgeWith(reply);
      await judge.process('讲讲', s);
      expect(fallback.process).toHaveBeenCalledTimes(1);
    }
  });

  it('a routed request never reaches a model', async () => {
    const { judge, chat, fallback } = judgeWith('{}');
    const s = session({ resolved_file_path: '/home/u/a.txt', name: 'a.txt' });
    const r = await judge.process('复制路径', s, { contextReferences: [file('/home/u/a.txt')] });
    expect(r.plan?.steps[0].skill).toBe('sys.clipboard_set');
    expect(chat).not.toHaveBeenCalled();
    expect(fallback.process).not.toHaveBeenCalled();
  });

  it('keywords widen the skills offered; the prompt names each with its needed parameters', async () => {
    const { judge, chat } = judgeWith('{"type":"chat","reason":""}');
    await judge.process('搜索一下相关资料', session({ resolved_file_path: '/home/u/a.txt' }));
    const system = (chat.mock.calls[0] as unknown as [{ content: string }[]])[0][0].content;
    expect(system).toContain('- web.search: web.search 的说明 [无参数]');
    expect(system).toContain('- fs.read: fs.read 的说明 [path: string]');
  });

  it('orchestrate: a cached screenshot saves the capture; input steps get a pause between them', () => {
    const { judge } = judgeWith('');
    const s = session({ control_type: 'Window', name: '窗口', window_title: '编辑器', process_name: 'gedit', screenshot_path: '/tmp/s.png' });
    const plan = judge.orchestrate([{ name: 'ocr.extract', params: {} }, { name: 'input.type', params: { text: 'a' } }, { name: 'input.shortcut', params: { keys: 'Ctrl+S' } }], '识别后输入', s);
    expect(plan.steps.map((x) => x.skill)).toEqual(['ocr.extract', 'input.type', 'sys.wait', 'input.shortcut', 'sys.wait']);
    expect(plan.steps[0].parameters.imagePath).toBe('/tmp/s.png');
    const bare = judge.orchestrate([{ name: 'ocr.extract', params: {} }], '识别', session({ resolved_file_path: '/home/u/a.docx' }));
    expect(bare.steps.map((x) => x.skill)).toEqual(['screen.capture', 'ocr.extract']);
    expect(bare.steps[1].parameters.imagePath).toBe('{{STEP_0_RESULT.path}}');
  });
});

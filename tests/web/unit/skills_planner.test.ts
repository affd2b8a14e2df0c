// The planner and the judge against the loopback model provider through the AI service: the
// prompt they build, how replies are read (prose, fences, thinking, one object, an early array in
// a stream), the retry after prose, failures, and the judge's completion of the chosen skills.
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createAIService, defaultAiServiceDeps, defineModelStore } from '../../../web/ai';
import { systemSkills } from '../../../web/skills/families/sys_script';
import { builtinPlaybooks } from '../../../web/skills/planner/builtin_playbooks';
import { CategoryResolver } from '../../../web/skills/planner/categories';
import { IntentParser } from '../../../web/skills/planner/intent_parser';
import { SkillJudge } from '../../../web/skills/planner/judge';
import { plannerModel, type ChatMessage } from '../../../web/skills/planner/model';
import type { SkillPlan } from '../../../web/skills/planner/plan';
import { PlaybookRegistry } from '../../../web/skills/planner/playbooks';
import { SkillRouter } from '../../../web/skills/planner/router';
import { TrickMatcher } from '../../../web/skills/planner/trick_matcher';
import { FOLDER_IDS, UserFolders } from '../../../web/skills/planner/user_folders';
import type { SkillCategory } from '../../../web/skills/types';
import { FakeProvider, sseAnswer, sseDelta, streamed } from '../support/fake_provider';
import { fakeSkill, SkillBench } from './support/skill_bench';

let fake: FakeProvider;
beforeAll(async () => {
  fake = await FakeProvider.start();
});
// No native side here: the store reads no provider state and hears no events.
const useModelStore = defineModelStore({ call: async () => null, listen: async () => () => {} });
const AIService = createAIService({ ...defaultAiServiceDeps(), fetch: (url: string, init: RequestInit) => fetch(url, init), store: () => useModelStore() });
afterAll(() => fake.stop());

const reply = (content: string) => ({ body: { choices: [{ message: { role: 'assistant', content } }] } });
const CHAT = '/chat/completions';

// A machine whose desktop folder has its Chinese name.
const XDG: Record<number, string> = { [FOLDER_IDS.home]: '/home/u', [FOLDER_IDS.desktop]: '/home/u/桌面', [FOLDER_IDS.downloads]: '/home/u/下载', [FOLDER_IDS.documents]: '/home/u/文档' };

function setup() {
  const b = new SkillBench([
    fakeSkill('screen.capture', undefined, { category: 'screen_vision', trick: ['截图'] }),
    fakeSkill('ocr.extract', undefined, { category: 'screen_vision', parameters: { type: 'object', properties: { imagePath: { type: 'string' } }, required: ['imagePath'] } }),
    fakeSkill('fs.read', undefined, { category: 'file_operation', description: '读取文本文件', parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] }, examples: [{ userSays: '读一下 /tmp/a.txt', params: { path: '/tmp/a.txt' } }] }),
    fakeSkill('fs.list_dir', undefined, { category: 'file_operation' }),
    fakeSkill('app.open', undefined, { category: 'app_launch', parameters: { type: 'object', properties: { appName: { type: 'string' } }, required: ['appName'] } }),
    fakeSkill('sys.process_check', undefined, { category: 'system_control' }),
    fakeSkill('input.shortcut', undefined, { category: 'input_simulation' }),
    fakeSkill('ai.image_generate', undefined, { category: 'ai_capability' }),
    fakeSkill('sys.echo', undefined, { category: 'utility' }),
  ]);
  const folders = new UserFolders(async (id) => XDG[id], b.log);
  const model = plannerModel(AIService);
  const categories = new CategoryResolver(b.registry, b.log);
  const parser = new IntentParser({ registry: b.registry, categories, model, folders, initSkills: () => {}, log: b.log });
  const playbooks = new PlaybookRegistry(b.log);
  playbooks.load(builtinPlaybooks());
  const judge = new SkillJudge({ registry: b.registry, router: new SkillRouter(b.log), tricks: new TrickMatcher(b.registry, b.log), playbooks, categories, model, folders, initSkills: () => {}, log: b.log });
  return { b, parser, judge, categories, log: b.log };
}

beforeEach(() => {
  fake.reset();
  setActivePinia(createPinia());
  const s = useModelStore();
  s.providers = { p: s.normalizeProviderModelCapabilities({ name: 'Fake', apiKey: 'sk-test', baseUrl: fake.url('/v1'), defaultModel: 'fake-chat' }) };
  s.activeProviderId = 'p';
});

const skillsOf = (p: SkillPlan) => p.steps.map((s) => s.skill);

describe('planner prompt', () => {
  it('lists the skills, the XDG folders, the context and the rules, then the history and the sentence', async () => {
    const { parser } = setup();
    const history: ChatMessage[] = [
      { role: 'user', content: '早' },
      { role: 'assistant', content: '早上好' },
    ];
    const folder = { type: 'ui_element', name: '资料', metadata: { process_name: 'nautilus', resolved_file_path: '/home/u/资料', is_directory: true, screenshot_path: '/tmp/s.png' } };
    const msgs = await parser.buildMessages('整理一下', [folder, { type: 'file', name: 'a', path: 'https://x.test/a' }], undefined, history);
    expect(msgs.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'user']);
    const sys = msgs[0].content;
    expect(sys.startsWith('你是一个智能桌面自动化规划引擎。')).toBe(true);
    expect(sys).toContain('你可以调用以下技能（共 9 个）来完成用户请求：');
    expect(sys).toContain('- **fs.read**: 读取文本文件\n  参数: {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}\n    示例：用户说"读一下 /tmp/a.txt" → params: {"path":"/tmp/a.txt"}');
    expect(sys).toContain('**用户系统路径**:\n- 用户主目录: /home/u\n- 桌面: /home/u/桌面\n- 下载: /home/u/下载\n- 文档: /home/u/文档');
    expect(sys).toContain('- [ui_element] 资料 (进程: nautilus, 本地文件夹路径: /home/u/资料 [文件夹])');
    expect(sys).toContain('- [file] a (URL: https://x.test/a)');
    expect(sys).toContain('**📁 当前选中的是一个本地文件夹**');
    // A folder is handled with file skills: the screenshot is not offered.
    expect(sys).not.toContain('已预先截图');
    expect(sys).toContain('R18：危险技能不需要单独的确认步骤：系统会在每个危险技能执行前请用户确认');
    expect(msgs.at(-1)).toEqual({ role: 'user', content: '整理一下' });

    const bare = await parser.buildMessages('x', [], []);
    expect(bare[0].content).toContain('当前规划模式不开放内置技能列表');
    expect(bare[0].content).toContain('无特定资源可用。');
  });

  it('lists reviewed bound scripts as runnable and holds back the others', async () => {
    const { parser } = setup();
    const resources = [
      { type: 'skill', id: 's1', name: '整理工具', metadata: { parameters: { type: 'object', properties: { dir: { type: 'string' } } } } },
      { type: 'app', name: 'tidy.js', metadata: { belongToSkill: 's1', hasCodeContent: true } },
      { type: 'app', name: 'risky.py', metadata: { source: 'SKILL_IMPORT', hasCodeContent: true, executionState: 'unsupported_runtime' } },
    ];
    const sys = (await parser.buildMessages('整理', resources))[0].content;
    expect(sys).toContain('**可执行脚本 Skill（custom_script）**：\n- 脚本名: tidy.js；所属 Skill: 整理工具；参数 schema: {"type":"object","properties":{"dir":{"type":"string"}}}');
    expect(sys).toContain('**暂不可执行的脚本 Skill**：\n- 脚本名: risky.py；状态: unsupported_runtime；原因: 需要人工审核');
  });

  it('narrows the skills by the words of the sentence', () => {
    const { categories } = setup();
    expect(categories.resolve('截图')).toEqual<SkillCategory[]>(['screen_vision', 'input_simulation', 'system_control', 'utility']);
    expect(categories.resolve('今天心情不错')).toHaveLength(12);
    expect(categories.resolve('解析这个课程表 PDF')).toContain('doc_generation');
    expect(categories.resolveAndFilter('截图').map((s) => s.name)).toEqual(['screen.capture', 'ocr.extract', 'sys.process_check', 'input.shortcut', 'sys.echo']);
  });

  it.each([
    ['neither powershell nor pwsh is installed', false, false],
    ['one of them is installed', true, true],
    ['the program cannot say', 'unknown command', true],
  ])('offers the PowerShell skill only when %s', async (_, found, offered) => {
    const { b, parser, categories } = setup();
    const invoke = async (cmd: string) => {
      if (cmd !== 'powershell_available' || typeof found === 'string') throw new Error('unexpected ' + cmd);
      return found;
    };
    const script = systemSkills({ invoke, log: b.log } as never, {} as never, { sleep: async () => {} }).find((s) => s.name === 'script.run_powershell')!;
    b.add(script);
    await new Promise((r) => setTimeout(r, 0));
    expect(categories.resolveAndFilter('帮我处理一下这件事').some((s) => s.name === 'script.run_powershell')).toBe(offered);
    expect((await parser.buildMessages('x'))[0].content.includes('**script.run_powershell**')).toBe(offered);
    // A flow that names it still reaches it, and hears why it fails.
    expect(b.registry.has('script.run_powershell')).toBe(true);
  });
});

describe('planner replies', () => {
  it('reads the array out of what models wrap around it', () => {
    const { parser } = setup();
    const cases: [string, string[], boolean][] = [
      ['```json\n[{"skill":"fs.read","parameters":{"path":"/a"},"rationale":"读"}]\n```', ['fs.read'], false],
      ['好的，我会先打开应用。\n[{"skill":"app.open","parameters":{"appName":"gedit"},"rationale":"打开"}] 这样就可以了。', ['app.open'], false],
      ['<thinking>先想想 [1,2]</thinking>\n[{"skill":"sys.echo","parameters":{"content":"x"},"rationale":""}]', ['sys.echo'], false],
      ['{"action":"parse.pdf","parameters":{"path":"/r.pdf"}}', ['fs.read'], false],
      ['[]', [], true],
      ['这个问题不需要任何操作。', [], true],
      ['这是图片 ![猫](https://img.test/cat.png)', ['sys.echo'], true],
    ];
    for (const [text, skills, direct] of cases) {
      const p = parser.parseResponse(text, 'q');
      expect([text, skillsOf(p), p.isDirectResponse]).toEqual([text, skills, direct]);
    }
    expect(parser.parseResponse('[{"tool":"parse.epub","parameters":{"file_path":"/b.epub"}}]', 'q').steps[0].parameters).toEqual({ path: '/b.epub' });
    expect(parser.parseResponse('{"skill":"sys.echo"}', 'q').steps[0].rationale).toBe('模型返回了单一对象，自动包裹为数组');
    expect(parser.parseResponse('这是图片 ![猫](https://img.test/cat.png)', 'q').steps[0].parameters).toEqual({ content: 'https://img.test/cat.png' });
    expect(() => parser.parseResponse('[{"skill": oops}]', 'q')).toThrow();
  });

  it('asks once more without the history when a request to act got prose', async () => {
    const { parser, log } = setup();
    fake.script('POST', CHAT, reply('好的，我来帮你打开记事本。'), reply('我无法直接操作。'));
    const p = await parser.parse('打开记事本', [], undefined, undefined, [{ role: 'user', content: '你好' }, { role: 'assistant', content: '你好！' }]);
    expect(p).toMatchObject({ steps: [], isDirectResponse: true });
    const sent = fake.seen(CHAT, 'POST').map((r) => (r.json as { messages: ChatMessage[] }).messages.length);
    expect(sent).toEqual([4, 2]);
    expect(log.has('warn', '检测到格式漂移')).toBe(true);
    expect(log.has('info', '重试后仍为直接回复，尊重模型判断')).toBe(true);

    fake.reset();
    fake.script('POST', CHAT, reply('好的'), reply('[{"skill":"sys.process_check","parameters":{"name":"gedit"},"rationale":"查"}]'));
    const q = await parser.parse('gedit在运行吗');
    expect(skillsOf(q)).toEqual(['sys.process_check']);
    expect(log.has('info', '强操作意图重试成功: 获得了有效的执行计划')).toBe(true);
    // A chat sentence that got prose is taken as the answer.
    fake.reset();
    fake.script('POST', CHAT, reply('秋天来了。'));
    await parser.parse('写一首诗');
    expect(fake.seen(CHAT, 'POST')).toHaveLength(1);
  });

  it('fails with the service error, and draws when the reply cannot be read', async () => {
    const { parser } = setup();
    fake.script('POST', CHAT, { status: 429, body: 'slow down' });
    await expect(parser.parse('画一只猫')).rejects.toThrow(/^意图解析失败: .*429/);
    fake.reset();
    fake.script('POST', CHAT, reply('[{"skill": broken'));
    expect(await parser.parse('画一只猫')).toEqual({ steps: [{ skill: 'ai.image_generate', parameters: { description: '画一只猫' }, rationale: '解析失败，尝试直接调用绘图能力。' }], originalPrompt: '画一只猫', isDirectResponse: false });
    await expect(parser.parse('列出文件')).rejects.toThrow(/^意图解析失败: /);
  });

  it('hands over the plan as soon as the streamed array closes, before the reasoning that follows', async () => {
    const { b, categories } = setup();
    // The pieces as they reach the parser, and the moment the plan is handed over.
    const events: string[] = [];
    const base = plannerModel(AIService);
    const model = { ...base, chatStream: (m: ChatMessage[], mo: string | undefined, t: number, on: (d: string) => void) => base.chatStream(m, mo, t, (d) => (events.push(d), on(d))) };
    const parser = new IntentParser({ registry: b.registry, categories, model, folders: new UserFolders(async () => '', b.log), initSkills: () => {}, log: b.log });
    const array = '[{"skill":"sys.echo","parameters":{"content":"a ] b"},"rationale":"r"}]';
    fake.script('POST', CHAT, streamed([{ send: sseDelta(array.slice(0, 21)) }, { send: sseDelta(array.slice(21)) }, { send: sseDelta('\n\n解释：这样做是因为……') }, { send: sseAnswer(['完毕']) }]));
    const got: SkillPlan[] = [];
    const messages = await parser.buildMessages('回显', []);
    const text = await parser.parseStreaming(messages, undefined, (plan) => (got.push(plan), events.push('PLAN')));
    expect(events).toEqual([array.slice(0, 21), array.slice(21), 'PLAN', '\n\n解释：这样做是因为……', '完毕']);
    expect(got).toHaveLength(1);
    expect(got[0].steps[0].parameters).toEqual({ content: 'a ] b' });
    expect(text).toBe(array + '\n\n解释：这样做是因为……完毕');
    expect((fake.seen(CHAT, 'POST')[0].json as { temperature: number; stream: boolean })).toMatchObject({ temperature: 0.3, stream: true });
  });
});

describe('skill judge', () => {
  it('completes chosen skills with their preparation, waits and the paste into the opened application', () => {
    const { judge } = setup();
    const p = judge.orchestrate([{ name: 'fs.read', params: { file: '/home/u/a.txt' }, reason: '读' }, { name: 'app.open', params: { appName: 'notepad' }, reason: '开' }], 'q');
    expect(p.steps.map((s) => [s.skill, s.parameters])).toEqual([
      ['fs.read', { path: '/home/u/a.txt' }],
      ['app.open', { appName: 'notepad' }],
      ['sys.wait', { duration: 1500 }],
      ['sys.clipboard_set', { type: 'text', content: '{{STEP_0_RESULT.content}}' }],
      ['sys.window_focus_precise', { appTitle: 'notepad' }],
      ['input.shortcut', { modifiers: ['ctrl'], key: 'v' }],
    ]);
    expect(skillsOf(judge.orchestrate([{ name: 'ocr.extract', params: {}, reason: '' }], 'q'))).toEqual(['screen.capture', 'sys.wait', 'ocr.extract']);
    expect(skillsOf(judge.orchestrate([{ name: 'input.type', params: {}, reason: '' }, { name: 'input.key', params: {}, reason: '' }], 'q'))).toEqual(['input.type', 'sys.wait', 'input.key']);
  });

  it('reads the model answer as chat or skills and repairs invented names', () => {
    const { judge } = setup();
    expect(judge.parseJudgeAndIdentifyResponse('```json\n{"type":"chat","reason":"闲聊"}\n```')).toEqual({ type: 'chat', reason: '闲聊' });
    expect(judge.parseJudgeAndIdentifyResponse('好的 [{"name":"read_file","parameters":{"path":"/a"},"rationale":"读"},{"name":"nonsense"}]')).toEqual({ type: 'skill', skills: [{ name: 'fs.read', params: { path: '/a' }, reason: '读' }] });
    expect(judge.parseJudgeAndIdentifyResponse('嗯……')).toEqual({ type: 'chat', reason: '意图识别输出格式异常' });
    expect(['screen.capture', 'open_app', 'process_check', 'echo', '_', 'teleport'].map((n) => judge.validateSkillName(n))).toEqual(['screen.capture', 'app.open', 'sys.process_check', 'sys.echo', null, null]);
  });

  it('answers fast paths without the model, and asks it once otherwise', async () => {
    const { judge } = setup();
    expect(await judge.process('截图')).toMatchObject({ resolvedBy: 'skill', isChat: false });
    expect(fake.seen(CHAT)).toHaveLength(0);
    fake.script('POST', CHAT, reply('{"type":"chat","reason":"只是问候"}'));
    const history: ChatMessage[] = [{ role: 'assistant', content: '已保存到 /home/u/文档/周报.docx 和 C:\\tmp\\a.txt' }];
    expect(await judge.process('早上好呀朋友们', { chatHistory: history, contextReferences: [{ name: '报告', path: '/home/u/r.pdf' }] })).toMatchObject({ resolvedBy: 'chat', isChat: true, aiOutput: '只是问候' });
    const sys = (fake.seen(CHAT, 'POST')[0].json as { messages: ChatMessage[] }).messages[0].content;
    expect(sys).toContain('【Kite指针选中的目标】\n1. 报告 (路径: /home/u/r.pdf)');
    expect(sys).toContain('【路径规范】\n桌面: /home/u/桌面');
    expect(sys).toContain('【最近操作的文件】\n- /home/u/文档/周报.docx\n- C:\\tmp\\a.txt');
    fake.reset();
    fake.script('POST', CHAT, { status: 500, body: 'down' });
    expect(await judge.process('帮我把那份文件发给老板看看')).toMatchObject({ resolvedBy: 'error', error: expect.stringContaining('500') });
  });
});

describe('request signals', () => {
  it('tells requests to act from chat', () => {
    expect(['打开记事本', '桌面上有什么', '写一首诗'].map((s) => IntentParser.looksLikeSkillRequest(s))).toEqual([true, true, false]);
    expect(['查看后台进程', '获取网页内容', 'QQ开着吗', '打开记事本'].map((s) => IntentParser.looksLikeStrongSkillRequest(s))).toEqual([true, true, true, false]);
  });
});

// The AI node handler over a recording model service, model store, knowledge base and file set:
// the model chosen (with the warning when the node's is not usable), the prompt in its order, the
// resource limits, references as data URLs within their cap, templates, output.html with the chat
// widget, the media callers and the skill plans.
import { beforeEach, describe, expect, it } from 'vitest';
import { AiHandler, KnowledgeBaseService, extractHtml, finishPage, injectChatWidget, mediaTimings, nodeFiles, scriptJson } from '../../../web/flow/ai_node';
import type { AiHandlerDeps, AiModels, AiNodeInput, IntentEngine, ModelStoreView, NodeAsset, PlanStep } from '../../../web/flow/ai_node';
import { detectTemplate, injectTemplateData, dataTemplatePrompt, repairJsonQuotes } from '../../../web/flow/ai_node/template';
import { resourceTextBlock, aiNodeLimits } from '../../../web/flow/ai_node/resources';
import { imageSize, videoSize } from '../../../web/flow/ai_node/media';
import type { ChatRequest } from '../../../web/ai/service/ai_service';

interface Recorder {
  chats: ChatRequest[];
  images: [string, Record<string, unknown>][];
  videos: [string, Record<string, unknown>][];
  written: Map<string, string>;
  reads: string[];
  logs: string[];
}

let rec: Recorder;
let answer: string;
let store: ModelStoreView;
let files: Map<string, Uint8Array>;
let videoStates: unknown[];
let passages: { text: string; score: number }[];

function makeStore(): ModelStoreView {
  const providers = {
    main: { name: 'Main', apiKey: 'k', baseUrl: 'http://x', defaultModel: 'brain-chat', supportedModels: ['brain-chat', 'writer'], modelCapabilities: { 'brain-chat': 'chat' } },
    art: { name: '火山引擎', apiKey: 'k', baseUrl: 'http://y', defaultModel: 'painter', supportedModels: ['painter', 'seedance-1'], modelCapabilities: { painter: 'image', 'seedance-1': 'video' } },
  };
  return {
    activeProviderId: 'main',
    providers,
    activeProvider: providers.main,
    allModels: [
      { id: 'brain-chat', name: 'brain-chat', providerId: 'main', providerName: 'Main', isLocal: false, capabilities: ['chat'] },
      { id: 'writer', name: 'writer', providerId: 'main', providerName: 'Main', isLocal: false, capabilities: ['chat'] },
      { id: 'painter', name: 'painter', providerId: 'art', providerName: '火山引擎', isLocal: false, capabilities: ['image'] },
      { id: 'seedance-1', name: 'seedance-1', providerId: 'art', providerName: '火山引擎', isLocal: false, capabilities: ['video'] },
    ],
    start: async () => {},
    waitForProviderReady: async () => {},
  };
}

const ai: AiModels = {
  async chatCompletion(req) {
    rec.chats.push(req);
    return { choices: [{ message: { content: answer } }], usage: { total_tokens: 7 } };
  },
  async chatCompletionStream(req, onChunk) {
    rec.chats.push(req);
    for (const piece of answer.match(/[\s\S]{1,5}/g) ?? []) onChunk(piece);
  },
  getModelType: () => 'unknown',
  async generateImages(prompt, opts) {
    rec.images.push([prompt, opts as Record<string, unknown>]);
    return ['https://img.test/1.png', 'https://img.test/2.png'].slice(0, opts.n ?? 1);
  },
  async generateVideo(prompt, opts) {
    rec.videos.push([prompt, opts as Record<string, unknown>]);
    return { status: 'submitted', urls: [], taskId: 'task-9' };
  },
  async checkVideoTask() {
    const s = videoStates.shift() ?? { status: 'completed', urls: ['https://v.test/1.mp4'], progress: 100 };
    if (s instanceof Error) throw s;
    return s as never;
  },
  async generateAudio() {
    return { url: 'https://a.test/s.mp3' };
  },
};

const fakeFs = {
  mkdir: async () => {},
  writeTextFile: async (p: string, d: string) => void rec.written.set(p, d),
  stat: async (p: string) => {
    const f = files.get(p);
    if (!f) throw new Error('No such file: ' + p);
    return { isFile: true, size: f.length };
  },
  readFile: async (p: string) => {
    rec.reads.push(p);
    const f = files.get(p);
    if (!f) throw new Error('No such file: ' + p);
    return f;
  },
};

function handler(extra: Partial<AiHandlerDeps> = {}): AiHandler {
  const log = { info: () => {}, warn: (_t: string, ...a: unknown[]) => void rec.logs.push(a.join(' ')), error: () => {} };
  return new AiHandler({
    store: () => store,
    ai,
    knowledge: { query: async () => passages },
    files: nodeFiles(() => fakeFs),
    gatewayBase: async () => 'http://127.0.0.1:41234',
    log,
    now: () => new Date('2026-01-02T03:04:05.000Z'),
    sleep: async () => {},
    ...extra,
  });
}

beforeEach(() => {
  rec = { chats: [], images: [], videos: [], written: new Map(), reads: [], logs: [] };
  answer = 'plain answer';
  store = makeStore();
  files = new Map();
  videoStates = [];
  passages = [];
});

const userOf = (i = -1) => String(rec.chats.at(i)!.messages[1].content);
const systemOf = (i = -1) => String(rec.chats.at(i)!.messages[0].content);

describe('model choice', () => {
  it.each([
    ['a model of the list runs on its provider', { model: 'painter' }, 'painter', 'art', 'image', false],
    ['the selected model and provider', { advancedConfig: { selectedModel: 'seedance-1', selectedProviderId: 'art' } }, 'seedance-1', 'art', 'video', false],
    ['no model: the brain model, quietly', {}, 'brain-chat', 'main', 'text', false],
    ['an id of digits only: the brain model, with a warning', { model: '12345' }, 'brain-chat', 'main', 'text', true],
    ['a model nobody offers: the brain model, with a warning', { model: 'gone-model' }, 'brain-chat', 'main', 'text', true],
  ])('%s', async (_name, config, model, provider, kind, warned) => {
    const h = handler();
    const nodeLog: string[] = [];
    const r = await h.execute({ prompt: 'hi', config: config as AiNodeInput['config'] }, undefined, { log: (level, m) => nodeLog.push(level + ':' + m) });
    if (kind === 'text') expect([rec.chats[0].model, rec.chats[0].providerId]).toEqual([model, provider]);
    else if (kind === 'image') expect([rec.images[0][1].model, rec.images[0][1].providerId]).toEqual([model, provider]);
    else expect([rec.videos[0][1].model, rec.videos[0][1].providerId]).toEqual([model, provider]);
    expect(!!r.warnings?.length).toBe(warned);
    expect(nodeLog.some((l) => l.startsWith('warn:⚠️ 节点配置的模型'))).toBe(warned);
    if (warned) expect(r.warnings![0]).toContain('「brain-chat」');
  });

  it('temperature: the node, else its advanced setting, else 0.7', async () => {
    const h = handler();
    await h.execute({ prompt: 'x', config: { temperature: 0.2, advancedConfig: { temperature: 0.9 } } });
    await h.execute({ prompt: 'x', config: { advancedConfig: { temperature: '0.4' } } });
    await h.execute({ prompt: 'x', config: { advancedConfig: { temperature: 'warm' } } });
    expect(rec.chats.map((c) => c.temperature)).toEqual([0.2, 0.4, 0.7]);
  });
});

describe('prompt', () => {
  it('a qa node with retrieval and two resources: passages, then both resource blocks; rules after the role', async () => {
    passages = [
      { text: 'passage one', score: 0.123 },
      { text: 'passage two', score: 1 },
    ];
    await handler().execute({
      prompt: 'Q?',
      nodeTitle: '问答',
      rules: 'global rule',
      nodeRules: 'node rule',
      config: { actionType: 'qa', advancedConfig: { ragEnabled: true, systemPrompt: 'CUSTOM' } },
      assets: [
        { id: 'a', name: 'doc-a.txt', type: 'txt', content: 'AAA' },
        { id: 'b', name: 'doc-b.md', type: 'markdown', content: '' },
      ],
    });
    expect(userOf()).toBe(
      'Q?\n\n🔍 **基于知识库的检索结果**:\n[片段 1 (置信度: 0.12)]\npassage one\n\n[片段 2 (置信度: 1.00)]\npassage two\n\n' +
        '\n\n参考资源内容:\n\n---\n[资源: doc-a.txt]\nAAA\n---\n\n---\n[资源: doc-b.md]\n(无法读取内容)\n---',
    );
    const sys = systemOf();
    expect(sys.startsWith('CUSTOM\n\n')).toBe(true);
    expect(sys).toContain('**节点名称**：问答\n**节点类型**：qa\n**可用资源**：\n1. [txt] doc-a.txt\n2. [markdown] doc-b.md');
    const order = ['你是一个知识渊博的问答专家', '## ⚠️ 输出格式约束（非常重要）', '【全局工作流规则与规范】', 'global rule', '【节点专属规则】', 'node rule'].map((t) => sys.indexOf(t));
    expect(order.every((v, i) => v > 0 && (i === 0 || v > order[i - 1]))).toBe(true);
  });

  it('a failed retrieval is logged and the run goes on', async () => {
    const r = await handler({ knowledge: { query: async () => Promise.reject(new Error('Model not initialized')) } }).execute({ prompt: 'Q', config: { advancedConfig: { ragEnabled: true } } });
    expect(r.content).toBe('plain answer');
    expect(userOf()).toBe('Q');
    expect(rec.logs.join('\n')).toContain('Model not initialized');
  });

  it('resources are cut at 50,000 characters each and in all', () => {
    const one = resourceTextBlock([{ name: 'big', content: 'x'.repeat(60_000) }]);
    expect(one.endsWith('xxx\n\n... (截断) ...')).toBe(true);
    expect(one.startsWith('\n\n参考资源内容 (部分):\n')).toBe(true);
    expect(one.length).toBe('\n\n参考资源内容 (部分):\n'.length + 50_000 + '\n\n... (截断) ...'.length);
    const small = resourceTextBlock([{ name: 's', content: 'abc' }]);
    expect(small).toBe('\n\n参考资源内容:\n\n---\n[资源: s]\nabc\n---');
  });

  it('the stream callback receives the whole answer so far, at most every 100 ms, and the whole at the end', async () => {
    answer = 'abcdefghijkl';
    // A clock that moves on by `step` ms each time it is read.
    const at = (step: number) => {
      let t = 0;
      return { now: () => new Date((t += step)) };
    };
    const seen: string[] = [];
    const r = await handler(at(100)).execute({ prompt: 'x' }, (t) => seen.push(t));
    expect(seen).toEqual(['abcde', 'abcdefghij', 'abcdefghijkl']);
    expect(r.content).toBe('abcdefghijkl');
    // Pieces closer together are shown together.
    const close: string[] = [];
    await handler(at(30)).execute({ prompt: 'x' }, (t) => close.push(t));
    expect(close).toEqual(['abcde', 'abcdefghijkl']);
  });

  it('a prompt about a page asks for at least 16384 tokens; a configured maximum is floored', async () => {
    const h = handler();
    await h.execute({ prompt: '做一个网页', config: { advancedConfig: { maxTokens: 2000.7 } } });
    await h.execute({ prompt: 'plain', config: { advancedConfig: { maxTokens: 2000.7 } } });
    expect(rec.chats.map((c) => c.maxTokens)).toEqual([16384, 2000]);
  });
});

describe('references', () => {
  it('an image node sends its reference as a data URL and only the other resources as text', async () => {
    files.set('/d/ref.png', new Uint8Array([1, 2, 3]));
    await handler().execute({
      prompt: 'draw',
      config: { model: 'painter', advancedConfig: { imageRatio: '16:9', imageCount: 9, imageQuality: 'hd', imageStyle: 'anime', imageReference: 'i' } },
      assets: [
        { id: 'i', name: 'ref.png', type: 'image', path: '/d/ref.png', content: 'IMAGE TEXT' },
        { id: 't', name: 'note.txt', type: 'txt', content: 'NOTE' },
      ],
    });
    const [prompt, opts] = rec.images[0];
    expect(opts).toMatchObject({ size: '1344x768', n: 4, quality: 'hd', style: 'anime', referenceImageUrls: ['data:image/png;base64,AQID'] });
    expect(prompt).toContain('NOTE');
    expect(prompt).not.toContain('IMAGE TEXT');
  });

  it('a file over its cap is skipped without being read', async () => {
    files.set('/d/huge.mp4', new Uint8Array(aiNodeLimits.videoReferenceBytes + 1));
    files.set('/d/ok.png', new Uint8Array([255]));
    await handler().execute({
      prompt: 'film',
      config: { model: 'seedance-1', advancedConfig: { videoReference: 'v,p' } },
      assets: [
        { id: 'v', name: 'huge.mp4', type: 'video', path: '/d/huge.mp4' },
        { id: 'p', name: 'ok.png', type: 'image', path: '/d/ok.png' },
      ],
    });
    expect(rec.reads).toEqual(['/d/ok.png']);
    expect(rec.videos[0][1].referenceImageUrls).toEqual(['data:image/png;base64,/w==']);
    expect(rec.logs.join('\n')).toContain('huge.mp4');
  });

  it('image sizes by ratio and quality; video sizes by ratio and resolution', () => {
    expect([imageSize('1:1'), imageSize('21:9', '4k'), imageSize('9:16', '2k'), imageSize('odd')]).toEqual(['1024x1024', '4096x1728', '1152x2048', '1024x1024']);
    expect([videoSize('16:9', 'auto'), videoSize('16:9', '1080p'), videoSize('9:16', '720p'), videoSize('1:1', '4k'), videoSize('21:9', '480p')]).toEqual([
      '1280x720',
      '1920x1080',
      '720x1280',
      '2160x2160',
      '1120x480',
    ]);
  });
});

describe('media callers', () => {
  it('a video task polled to failure ends with its error; a seedance model gets the flags', async () => {
    videoStates = [new Error('flaky'), { status: 'processing', urls: [], progress: 10 }, { status: 'failed', urls: [], error: 'quota', progress: 0 }];
    await expect(handler().execute({ prompt: 'waves', config: { model: 'seedance-1' } })).rejects.toThrow('视频生成失败: quota');
    expect(rec.videos[0][0]).toBe('waves --duration 5 --fps 30 --motion 5 --ratio 16:9 --audio true');
    expect(videoStates).toEqual([]);
  });

  it('a stopped run ends the wait for a video and reaches the chat call', async () => {
    const stop = new AbortController();
    videoStates = [{ status: 'processing', urls: [], progress: 1 }];
    const h = handler({ sleep: async () => stop.abort(new Error('stopped')) });
    await expect(h.execute({ prompt: 'waves', config: { model: 'seedance-1' } }, undefined, { signal: stop.signal })).rejects.toThrow('stopped');
    await h.execute({ prompt: 'x' }, undefined, { signal: stop.signal });
    expect(rec.chats[0].signal).toBe(stop.signal);
  });

  it('a video task still running after the polls says so', async () => {
    videoStates = Array.from({ length: 3 }, () => ({ status: 'processing', urls: [], progress: 1 }));
    const r = await handler({ mediaTimings: { ...mediaTimings, videoPolls: 3 } }).execute({ prompt: 'waves', config: { model: 'seedance-1' } });
    expect(r.content).toBe('⏳ 视频生成任务已提交 (art: task-9)，但 10 分钟内未完成。\n请稍后在资源库查看结果，或手动检查任务状态。');
    expect(r.usage).toEqual({ total_tokens: 0 });
  });

  it('images come back as Markdown lines', async () => {
    const r = await handler().execute({ prompt: 'p', config: { model: 'painter', advancedConfig: { imageCount: 2 } } });
    expect(r.content).toBe('![generated_image_1](https://img.test/1.png)\n![generated_image_2](https://img.test/2.png)\n\n*(Created with painter)*');
    expect(r.raw).toEqual({ url: 'https://img.test/1.png', urls: ['https://img.test/1.png', 'https://img.test/2.png'] });
  });
});

describe('templates', () => {
  const dataTemplate = (pad: number) =>
    '<!DOCTYPE html><html><head></head><body><script>\nconst database = {\n// ===== 数据开始 👇 =====\n"meta": {}, "items": []\n// ===== 数据结束 👆 =====\n};\n</script>' + 'x'.repeat(pad) + '</body></html>';

  it('a data-driven template of 900 characters stays in the prompt; at 1001 it is hidden', () => {
    for (const [len, hidden] of [
      [900, false],
      [1001, true],
    ] as const) {
      const base = dataTemplate(0);
      const text = dataTemplate(len - base.length);
      expect(text.length).toBe(len);
      const asset: NodeAsset = { name: 'report.html', content: text };
      const block = '\n---\n[资源: report.html]\n' + text + '\n---';
      const prompt = '按模板生成报告' + '\n\n参考资源内容:\n' + block;
      const t = detectTemplate([asset], prompt)!;
      expect(t.kind).toBe('data');
      expect(t.schema).toBe('"meta": {}, "items": []');
      const out = dataTemplatePrompt(prompt, t, block);
      expect(out.includes(text)).toBe(!hidden);
      expect(out).toContain('【⚠️ 严重警告：输出格式限制】');
    }
  });

  it('without a trigger phrase the page is an ordinary file', () => {
    expect(detectTemplate([{ name: 'a.html', content: '<html></html>' }], 'summarise this')).toBeNull();
    expect(detectTemplate([{ name: 'a.html', content: '<html></html>' }], '用这个模板')?.kind).toBe('html');
  });

  it('the answer goes between the markers, its stray quotes repaired and "</" escaped', () => {
    const t = dataTemplate(0);
    const r = injectTemplateData(t, '```json\n{"meta": {"title": "他说"你好"</script>"}, "items": ["a\nb"]}\n```');
    expect(r.valid).toBe(true);
    expect(r.html).toContain('"meta": {"title": "他说“你好“<\\/script>"}, "items": ["a\\nb"]');
    expect(r.html).not.toContain('</script>"');
    const fTest = injectTemplateData("<script>const database = { 'f_test': { old: 1 } };</script>", '{"a": 1}');
    expect(fTest.html).toBe("<script>const database = { 'f_test': { \"a\": 1 } };</script>");
    expect(injectTemplateData('<p>no place</p>', '{"a":1}').html).toBeNull();
    expect(repairJsonQuotes('"k": "say "hi" now"')).toBe('"k": "say “hi“ now"');
  });

  it('a filled data-driven template is written as output.html', async () => {
    answer = '{"meta": {"n": 1}, "items": []}';
    const r = await handler().execute({ prompt: '套用模板', nodeDir: '/runs/n1', assets: [{ name: 'r.html', content: dataTemplate(0) }] });
    expect(r.files).toEqual([{ name: 'output.html', ext: 'html', path: '/runs/n1/output.html' }]);
    expect(rec.written.get('/runs/n1/output.html')).toContain('"meta": {"n": 1}, "items": []');
    expect(systemOf()).toContain('【系统指令 - 数据驱动模板填充（最高优先级）】');
  });
});

describe('HTML output', () => {
  it('finds the page: an unclosed html fence, a bare document, none', () => {
    expect(extractHtml('Here:\n```html\n<!DOCTYPE html><html><body>x</body></html>\n')).toBe('<!DOCTYPE html><html><body>x</body></html>');
    expect(extractHtml('intro <HTML><body>y</body></HTML> outro')).toBe('<HTML><body>y</body></HTML>');
    expect(extractHtml('no page <b>here</b>')).toBeNull();
  });

  it('an HTML answer with a knowledge project becomes output.html with the widget, icon and manifest', async () => {
    answer = '```html\n<!DOCTYPE html><html><head><title>t</title></head><body><script src="/sdk/orbitane-app-sdk.js"></script>页</body></html>';
    const r = await handler().execute({ prompt: 'page', nodeTitle: 'Report', nodeDir: '/runs/n2', kbProjectId: 'kb_1' });
    expect(r.content).toBe('文件已生成：output.html\n路径：/runs/n2/output.html');
    expect(r.raw).toBe(answer);
    const page = rec.written.get('/runs/n2/output.html')!;
    const config = JSON.parse(/window\.__OB_CHAT_CONFIG__ = (.*?);<\/script>/.exec(page)![1]);
    expect(config).toMatchObject({ kbProjectId: 'kb_1', ragEnabled: true, ragTopK: 8, apiEndpoint: 'http://127.0.0.1:41234/v1/chat/completions', model: 'orbitane', usePageContent: true, position: 'bottom-right', theme: 'auto' });
    expect(page.indexOf('__OB_CHAT_CONFIG__')).toBeLessThan(page.indexOf('</head>'));
    expect(page).toContain('"http://127.0.0.1:41234"');
    expect(page).toContain('rel="icon"');
    expect(page).toContain('window.__OB_APP_MANIFEST__ = {"appName":"Report","version":"1.0.0","description":"由 Orbitane 自动生成的应用","createdTime":"2026-01-02T03:04:05.000Z"}');
    // The SDK texts are not there yet: the tag stays.
    expect(page).toContain('<script src="/sdk/orbitane-app-sdk.js"></script>');
  });

  it('JSON in the page escapes "</" and the line separators; a page without </body> gets no widget', () => {
    const page = injectChatWidget('<html><body><p>x</p></body></html>', { systemPrompt: 'a</script><img src=x onerror=alert(1)>\u2028b' }, 'http://127.0.0.1:1');
    const json = /__OB_CHAT_CONFIG__ = (.*?);<\/script>/.exec(page)![1];
    expect(json).not.toContain('</');
    expect(json).not.toMatch(/[\u2028\u2029]/);
    expect(JSON.parse(json).systemPrompt).toBe('a</script><img src=x onerror=alert(1)>\u2028b');
    expect(page.indexOf('__OB_CHAT_CONFIG__')).toBeGreaterThan(page.indexOf('<body>'));
    expect(injectChatWidget('<html><p>x</p></html>', {}, 'http://g')).toBe('<html><p>x</p></html>');
    expect(scriptJson({ t: '</' })).toBe('{"t":"<\\/"}');
  });

  it('the SDK texts, once there, are inlined; an existing icon and manifest are kept', () => {
    const html = '<html><head><link rel="icon" href="a.ico"><script>window.__OB_APP_MANIFEST__={}</script></head><body><script src="/sdk/ob-components.js"></script></body></html>';
    const out = finishPage(html, { gateway: 'http://g', now: new Date(0), sdk: { appSdk: () => 'sdk()', components: () => 'parts("</script>")' } });
    expect(out).toContain('<script>parts("<\\/script>")</script>');
    expect(out.match(/rel="icon"/g)).toHaveLength(1);
    expect(out.match(/__OB_APP_MANIFEST__/g)).toHaveLength(1);
  });

  it('while the gateway does not serve, the page is written without the widget', async () => {
    answer = '<!DOCTYPE html><html><head></head><body>x</body></html>';
    const r = await handler({ gatewayBase: async () => Promise.reject(new Error('本地网关未启动')) }).execute({ prompt: 'p', nodeDir: '/runs/g', kbProjectId: 'kb_1' });
    expect(r.files).toHaveLength(1);
    const page = rec.written.get('/runs/g/output.html')!;
    expect(page).not.toContain('__OB_CHAT_CONFIG__');
    expect(page).toContain('__OB_APP_MANIFEST__');
    expect(rec.logs.join('\n')).toContain('本地网关未启动');
  });

  it('an HTML answer without a node folder is returned as text; a failed write too', async () => {
    answer = '<!DOCTYPE html><html><body>x</body></html>';
    expect((await handler().execute({ prompt: 'p' })).content).toBe(answer);
    const failing = nodeFiles(() => ({ ...fakeFs, writeTextFile: async () => Promise.reject(new Error('disk full')) }));
    const r = await handler({ files: failing }).execute({ prompt: 'p', nodeDir: '/runs/x' });
    expect(r.content).toBe(answer);
    expect(rec.logs.join('\n')).toContain('disk full');
  });
});

describe('skills', () => {
  function engine(output: string, steps: PlanStep[] = []): IntentEngine & { ran: unknown[]; parsed: number } {
    const e = {
      ran: [] as unknown[],
      parsed: 0,
      async parse() {
        e.parsed++;
        return { steps };
      },
      async execute(plan: { steps: unknown[] }) {
        e.ran.push(plan.steps);
        return { output, steps: [], files: [] };
      },
    };
    return e;
  }

  it('a plan ending in ai.summarize after two steps runs only the two; the log goes before the model', async () => {
    const e = engine('opened notepad', [{ skill: 'app.open' }, { skill: 'screen.capture' }, { skill: 'ai.summarize' }]);
    await handler({ intent: e }).execute({ prompt: 'open it', assets: [{ type: 'skill', name: 's' }], flowId: 'f' });
    expect(e.ran).toEqual([[{ skill: 'app.open' }, { skill: 'screen.capture' }]]);
    expect(userOf()).toContain('⚠️ **系统执行日志 (System Execution Log)**:\n系统已根据您的指令完成了以下操作，请基于此结果回答用户：\nopened notepad');
  });

  it('a prompt holding two node outputs with a pinned plan skips planning; a flow node without skills too', async () => {
    const e = engine('x', [{ skill: 'fs.read' }]);
    const pinned = { plan: { steps: [{ skill: 'fs.read' }] } };
    await handler({ intent: e }).execute({ prompt: '[节点产出: a]\n[节点产出: b]', config: { pinnedPlan: pinned }, flowId: 'f' });
    await handler({ intent: e }).execute({ prompt: 'no skills', flowId: 'f' });
    expect([e.parsed, e.ran.length]).toEqual([0, 0]);
  });

  it('a successful file write answers without the model', async () => {
    const e: IntentEngine = {
      parse: async () => ({ steps: [{ skill: 'fs.write', parameters: { path: '/out/a.txt' } }] }),
      execute: async () => ({ output: 'wrote', steps: [{ skill: 'fs.write', status: 'success', parameters: { path: '/out/a.txt' } }], files: [] }),
    };
    const r = await handler({ intent: e }).execute({ prompt: 'write it' });
    expect(r.content).toBe('文件已生成：a.txt\n路径：/out/a.txt');
    expect(rec.chats).toHaveLength(0);
  });

  it('a failing planner leaves a warning in the prompt and the run goes on', async () => {
    const e: IntentEngine = { parse: async () => Promise.reject(new Error('planner down')), execute: async () => ({ output: '', steps: [], files: [] }) };
    await handler({ intent: e }).execute({ prompt: 'do' });
    expect(userOf()).toBe('do\n\n[System Warning]: Failed to execute automated actions: planner down');
  });
});

describe('global knowledge base', () => {
  it('is prepared once per page, then answers passages with their scores', async () => {
    const calls: [string, unknown][] = [];
    const kb = new KnowledgeBaseService({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return cmd === 'plugin_kb_query' ? [['text one', 0.25]] : null;
      },
      appDataDir: async () => '/home/u/.local/share/com.korv.orbitane',
      log: { error: () => {} },
    });
    const [a, b] = await Promise.all([kb.query('q', 5), kb.query('r')]);
    expect(a).toEqual([{ text: 'text one', score: 0.25 }]);
    expect(b).toHaveLength(1);
    expect(calls).toEqual([
      ['plugin_kb_init', { dbPath: '/home/u/.local/share/com.korv.orbitane/Orbitane_Data/orbitane.db' }],
      ['plugin_kb_init_project', { projectId: 'global', kbDir: '/home/u/.local/share/com.korv.orbitane/Orbitane_Data/knowledge_base' }],
      ['plugin_kb_query', { projectId: 'global', query: 'q', topK: 5 }],
      ['plugin_kb_query', { projectId: 'global', query: 'r', topK: 3 }],
    ]);
  });
});

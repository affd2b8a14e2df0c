// The node handlers and interop services over a recording backend; the script sandbox over a
// stand-in worker (the real worker runs in the browser tests).
import { beforeEach, describe, expect, it } from 'vitest';
import { AppHandler, BrowserHandler, OcrHandler, ScriptHandler, WordHandler, runInSandbox } from '../../../web/skills/handlers';
import type { Invoke } from '../../../web/skills/interop/backend';
import { BrowserService, stripCodeFence } from '../../../web/skills/interop/browser_service';
import { interopServices } from '../../../web/skills/interop';
import { ManualClock, RecordingLog, settle } from './support/memory_desktop';

let clock: ManualClock;
let log: RecordingLog;
let calls: [string, Record<string, unknown>][];
let answer: (cmd: string, args: Record<string, unknown>) => unknown;

const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
  calls.push([cmd, args]);
  return answer(cmd, args);
}) as unknown as Invoke;

// A worker that answers what the test tells it, or nothing.
class FakeWorker {
  static last: FakeWorker | null = null;
  static reply: ((data: { scriptContent: string; input: unknown }) => unknown) | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  posted: unknown[] = [];
  constructor(readonly url: string) {
    FakeWorker.last = this;
  }
  postMessage(data: { scriptContent: string; input: unknown }) {
    this.posted.push(data);
    const r = FakeWorker.reply?.(data);
    if (r !== undefined) queueMicrotask(() => this.onmessage?.({ data: r } as MessageEvent));
  }
  terminate() {
    this.terminated = true;
  }
}

beforeEach(() => {
  clock = new ManualClock();
  log = new RecordingLog();
  calls = [];
  answer = () => null;
  FakeWorker.last = null;
  FakeWorker.reply = null;
});

const scripts = () => new ScriptHandler({ invoke, log, clock, sandbox: { Worker: FakeWorker as unknown as typeof Worker } });

describe('script handler', () => {
  it('runs shell nodes through the shell scope: cmd as sh -c, else PowerShell', async () => {
    answer = () => ({ code: 0, signal: null, stdout: 'listing', stderr: '' });
    expect(await scripts().execute({ actionType: 'shell', command: 'CMD', script: 'dir' })).toBe('listing');
    await scripts().execute({ actionType: 'shell', command: 'cmd', script: 'echo "$1"', args: ['a b'] });
    await scripts().execute({ actionType: 'shell', script: 'Get-Date', args: ['-x'] });
    expect(calls).toEqual([
      ['plugin:shell|execute', { program: 'cmd', args: ['-c', 'dir'], options: {} }],
      ['plugin:shell|execute', { program: 'cmd', args: ['-c', 'echo "$1"', 'sh', 'a b'], options: {} }],
      ['plugin:shell|execute', { program: 'powershell', args: ['-Command', 'Get-Date', '-x'], options: {} }],
    ]);
    const tail = '\n\n请确保目标命令在系统的 PATH 环境变量中，或已被加入安全白名单。';
    answer = () => ({ code: 2, signal: null, stdout: '', stderr: 'no such file' });
    await expect(scripts().execute({ actionType: 'shell', command: 'cmd', script: 'x' })).rejects.toThrow('Shell 命令执行失败：\n[Error] no such file' + tail);
    answer = () => ({ code: 1, signal: null, stdout: '', stderr: '' });
    await expect(scripts().execute({ actionType: 'shell', command: 'cmd', script: 'x' })).rejects.toThrow('Shell 命令执行失败：\n[Error] Exit code: 1' + tail);
    answer = () => Promise.reject(new Error('cannot start pwsh: No such file or directory'));
    await expect(scripts().execute({ actionType: 'shell', script: 'x' })).rejects.toThrow('Shell 命令执行失败：\n[Error] cannot start pwsh: No such file or directory' + tail);
    await expect(scripts().execute({ actionType: 'shell', script: '  ' })).rejects.toThrow('未指定任何脚本内容，请检查节点配置。');
  });

  it('runs scripts in the sandbox with the node input and checks what comes back', async () => {
    const failure = (m: string) => 'JavaScript 脚本执行失败：\n[Error] ' + m + '\n\n请检查您的脚本语法是否正确，并确保正确处理了 input 变量。';
    FakeWorker.reply = (d) => ({ type: 'success', result: { got: (d.input as { config: unknown }).config } });
    expect(await scripts().execute({ script: 'return input', config: { a: 1 } })).toEqual({ got: { a: 1 } });
    expect(FakeWorker.last!.url).toBe('/sandbox/script_worker.js');
    expect(FakeWorker.last!.terminated).toBe(true);
    FakeWorker.reply = () => ({ type: 'success' });
    expect(await scripts().execute({ script: 'let x = 1' })).toBeNull();
    expect(log.has('warn', '脚本执行完成，但未返回数据，已按 null 写入输出数据容器。')).toBe(true);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    FakeWorker.reply = () => ({ type: 'success', result: cyclic });
    await expect(scripts().execute({ script: 'x' })).rejects.toThrow(/脚本返回值无法持久化，请返回可序列化的 JSON 数据: /);
    FakeWorker.reply = () => ({ type: 'error', error: { name: 'TypeError', message: 'fetch is not a function' } });
    await expect(scripts().execute({ script: 'await fetch("/")' })).rejects.toThrow(failure('[TypeError] fetch is not a function'));
    FakeWorker.reply = () => ({ type: 'error', error: {} });
    await expect(scripts().execute({ script: 'x' })).rejects.toThrow(failure('[Error] 脚本执行失败'));
    const big = { n: 1n };
    await expect(scripts().execute({ script: 'x', big } as never)).rejects.toThrow(/脚本输入无法序列化: /);
    const none = new ScriptHandler({ invoke, log, clock, sandbox: {} });
    await expect(none.execute({ script: 'x' })).rejects.toThrow(failure('当前运行环境不支持隔离脚本执行，请升级桌面客户端后重试。'));
  });

  it('ends a script that runs past its limit', async () => {
    const cases: [unknown, string][] = [
      [undefined, '30 秒'],
      [1_500, '2 秒'],
      [-1, '30 秒'],
      ['900', '30 秒'],
    ];
    for (const [limit, text] of cases) {
      const p = scripts().execute({ script: 'for(;;){}', config: { advancedConfig: { scriptTimeoutMs: limit } } });
      const seen = p.catch((e: Error) => e.message);
      await clock.advance(typeof limit === 'number' && limit > 0 ? limit : 30_000);
      expect(await seen).toContain('JavaScript 脚本执行超时（' + text + '）');
      expect(FakeWorker.last!.terminated).toBe(true);
    }
  });

  it('reports a worker that fails, and one that answers after the limit is not heard', async () => {
    const env = { clock, Worker: FakeWorker as unknown as typeof Worker };
    const p = runInSandbox('x', {}, 1_000, env);
    FakeWorker.last!.onerror!({ message: '', preventDefault() {} } as unknown as ErrorEvent);
    await expect(p).rejects.toThrow('隔离脚本执行环境发生异常');
    const q = runInSandbox('x', {}, 1_000, env).catch((e: Error) => e.message);
    await clock.advance(1_000);
    FakeWorker.last!.onmessage!({ data: { type: 'success', result: 1 } } as MessageEvent);
    expect(await q).toBe('JavaScript 脚本执行超时（1 秒）');
  });
});

describe('application and browser nodes', () => {
  it('opens the configured program or the first application resource', async () => {
    answer = () => 'executable started: /usr/bin/notepad.lnk';
    const apps = new AppHandler(interopServices({ invoke, log }, { chat: async () => '' }).appControl);
    expect(await apps.execute({ assets: [{ type: 'image', path: '/a.png' }, { name: 'notepad.lnk', content_path: '/d/notepad.lnk' }] })).toEqual({
      type: 'local_app',
      data: { success: true, message: 'executable started: /usr/bin/notepad.lnk' },
      success: true,
      message: 'executable started: /usr/bin/notepad.lnk',
    });
    await apps.execute({ config: { advancedConfig: { appPath: '/usr/bin/gedit', appArgs: ' a  b ' } }, assets: [{ type: 'app', path: '/x' }] });
    await apps.execute({ assets: [{ type: 'file', path: '/opt/Tool.AppImage' }] });
    expect(calls).toEqual([
      ['open_local_application', { path: '/d/notepad.lnk', args: [] }],
      ['open_local_application', { path: '/usr/bin/gedit', args: ['a', 'b'] }],
      ['open_local_application', { path: '/opt/Tool.AppImage', args: [] }],
    ]);
    await expect(apps.execute({ assets: [{ type: 'pdf', path: '/a.pdf' }] })).rejects.toThrow('本地应用路径未配置，且未在节点资源中找到可执行应用。');
    answer = () => Promise.reject(new Error('no such program'));
    await expect(apps.execute({ config: { advancedConfig: { appPath: '/x' } } })).rejects.toThrow('启动应用失败: no such program');
  });

  it('has the model write the page script and passes it to the headless browser', async () => {
    const asked: unknown[] = [];
    const model = { chat: async (m: unknown) => (asked.push(m), '```javascript\nreturn document.title;\n```') };
    const browser = new BrowserService({ invoke, log }, model);
    answer = () => ({ title: 'x' });
    expect(await new BrowserHandler(browser).execute({ config: { browserUrl: 'https://a.example/', prompt: '标题' } })).toEqual({
      success: true,
      data: { title: 'x' },
      metadata: { method: 'script' },
      content: '{\n  "title": "x"\n}',
    });
    expect(calls).toEqual([['scrape_webpage', { url: 'https://a.example/', script: 'return document.title;', enableOcrFallback: false }]]);
    expect((asked[0] as { content: string }[])[0].content).toContain('目标地址: https://a.example/');
    answer = () => ({ type: 'ocr_fallback', content: '文字', original_error: 'blocked' });
    expect(await browser.executeAutomation('https://a.example/', 'x', true)).toEqual({
      success: true,
      data: '文字',
      metadata: { method: 'ocr', original_error: 'blocked' },
      content: '[OCR 识别结果]\n文字',
    });
    await expect(new BrowserHandler(browser).execute({ config: {} })).rejects.toThrow('浏览器自动化未配置目标 URL。');
    await expect(browser.executeAutomation('https://a.example/', ' ')).rejects.toThrow('执行指令不能为空');
    const broken = new BrowserService({ invoke, log }, { chat: () => Promise.reject(new Error('401')) });
    await expect(broken.executeAutomation('https://a.example/', 'x')).rejects.toThrow('无法根据 prompt 生成自动化脚本');
    expect(stripCodeFence('```js\na()\n```')).toBe('a()');
    expect(stripCodeFence('a()')).toBe('a()');
  });
});

describe('interop services', () => {
  const services = () => interopServices({ invoke, log, sleep: (ms) => clock.advance(ms), now: () => clock.now() }, { chat: async () => '' });

  it('call one command each and name what failed', async () => {
    const s = services();
    expect(await s.window.focusApplication('Editor')).toBe(false);
    await expect(s.window.focusApplication('  ')).rejects.toThrow('系统级聚焦失败：窗口标题为空');
    await expect(s.uia.getWindowTree('')).rejects.toThrow('获取窗口节点树必须要提供 windowTitle 参数');
    await expect(s.uia.getWindowOutline('')).rejects.toThrow('获取窗口大纲必须要提供 windowTitle 参数');
    await expect(s.appControl.openApplication(' ')).rejects.toThrow('应用程序路径不能为空');
    expect(await s.input.typeText('')).toBe(true);
    expect(calls).toEqual([['cmd_focus_window_by_title', { windowTitle: 'Editor' }]]);
    calls = [];
    await s.input.clickAt(10.4, 20.6);
    expect(calls).toEqual([
      ['input_mouse_move', { x: 10, y: 21 }],
      ['input_mouse_click', { button: 'left' }],
    ]);
    answer = (cmd) => (cmd.startsWith('take_') ? { path: '/s.png', x: 0, y: 0, width: 8, height: 6, scale_factor: 1.5 } : null);
    const shot = { success: true, path: '/s.png', metadata: { x: 0, y: 0, width: 8, height: 6, scale_factor: 1.5 } };
    expect(await s.screen.captureRegion({ x: 1.2, y: 2.5, width: 30.4, height: 40.6 }, 'f1')).toEqual(shot);
    expect(calls.at(-1)).toEqual(['take_region_screenshot', { x: 1, y: 3, width: 30, height: 41, flowId: 'f1' }]);
    expect(await s.screen.captureScreen()).toEqual(shot);
    answer = () => Promise.reject('denied');
    expect(await s.screen.captureRegion({ x: 0, y: 0, width: 1, height: 1 })).toEqual({ success: false, message: 'denied' });
    const failures: [Promise<unknown>, string][] = [
      [s.input.moveMouse(1, 2), '移动鼠标到位置 (1, 2) 失败：denied'],
      [s.input.clickMouse('right'), '点击鼠标 right 失败：denied'],
      [s.input.doubleClickMouse(), '双击鼠标 left 失败：denied'],
      [s.input.clickAt(3, 4, 'left', 0), '移动并点击 (3, 4) [left] 失败：denied'],
      [s.input.typeText('hi'), '输入文本失败：denied'],
      [s.process.checkProcessStatus('gedit'), '查询进程状态失败 gedit：denied'],
      [s.dialog.showModal('t', 'm'), '无法弹出系统模态框: denied'],
      [s.uia.getWindowTree('W'), 'UIA 提取树结构挂起: denied'],
      [s.uia.getWindowOutline('W', 2), 'UIA 窗口大纲获取失败: denied'],
      [s.uia.invokeElement('id'), 'UIA 劫持物理点击失败: denied'],
      [s.window.focusApplication('W'), '聚焦窗口 "W" 失败：denied'],
      [s.watcher.watchDirectory('/d', () => {}), '无法监听目录 /d: no event listener'],
    ];
    for (const [p, text] of failures) await expect(p, text).rejects.toThrow(text);
  });

  it('waits for a process to appear or go, polling every 600 ms', async () => {
    let running = 3;
    answer = () => (running-- > 0 ? [{ pid: 1 }] : []);
    const s = services();
    expect(await s.process.waitForProcess('gedit', 'exit', 10_000)).toEqual([]);
    expect(calls).toHaveLength(4);
    answer = () => [];
    const start = clock.now();
    await expect(s.process.waitForProcess('gedit', 'exist', 2_000)).rejects.toThrow('系统进程等待超时 (2000ms) : gedit');
    expect(clock.now() - start).toBe(2_000);
  });

  it('passes only the events below the watched folder, until unwatched', async () => {
    const handlers: ((e: unknown) => void)[] = [];
    const listen = (async (_event: string, h: (e: unknown) => void) => {
      handlers.push(h);
      return () => handlers.splice(handlers.indexOf(h), 1);
    }) as never;
    const s = interopServices({ invoke, log, listen }, { chat: async () => '' });
    const seen: string[] = [];
    const w = await s.watcher.watchDirectory('/data/in', (e) => seen.push(e.path));
    for (const path of ['/data/in/a.txt', '/data/other/b.txt', '/data/in/sub/c.txt']) handlers[0]({ payload: { path, kind: 'create' } });
    w.unwatch();
    w.unwatch();
    expect(handlers).toHaveLength(0);
    expect(seen).toEqual(['/data/in/a.txt', '/data/in/sub/c.txt']);
    expect(calls).toEqual([
      ['cmd_watch_directory', { dirPath: '/data/in' }],
      ['cmd_unwatch_directory', { dirPath: '/data/in' }],
    ]);
  });
});

describe('text handlers', () => {
  it('find a text on an image, exact line first, else the shortest holding it', async () => {
    const line = (text: string, x: number) => ({ text, x, y: 10, width: 20, height: 8 });
    let lines = [line('保存文件', 0), line(' 保存 ', 100), line('另存为并保存', 200)];
    const ocr = new OcrHandler({ text: async () => 'x', lines: async () => lines });
    expect(await ocr.findTextPosition('/a.png', '保存')).toEqual({ x: 110, y: 14, matchedText: '保存' });
    expect(await ocr.findTextPosition('/a.png', '存为')).toEqual({ x: 210, y: 14, matchedText: '另存为并保存' });
    expect(await ocr.findTextPosition('/a.png', '文件 ')).toEqual({ x: 10, y: 14, matchedText: '保存文件' });
    expect(await ocr.findTextPosition('/a.png', '打开')).toBeNull();
    lines = [];
    expect(await ocr.findTextPosition('/a.png', '保存')).toBeNull();
    const broken = new OcrHandler({ text: () => Promise.reject(new Error('helper gone')), lines: () => Promise.reject(new Error('x')) });
    expect(await broken.extractText('/a.png')).toBe('[OCR 错误] 无法识别图片: helper gone');
    expect(await broken.findTextPosition('/a.png', 'x')).toBeNull();
    expect(await new WordHandler({ text: () => Promise.reject(new Error('not a zip')) }).extractText('/a.docx')).toBe('[错误] 无法解析 Word 文档: not a zip');
    await settle();
  });
});

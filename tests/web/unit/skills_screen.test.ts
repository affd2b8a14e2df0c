// The screen, UI Automation and input skills through the skill gateway, over a scripted backend
// that records every command and answers captures, OCR lines and element trees from tables.
import { beforeEach, describe, expect, it } from 'vitest';
import { OcrParser } from '../../../web/flow/parsers/ocr';
import { DangerApprovals } from '../../../web/skills/approvals';
import { inputSkills } from '../../../web/skills/families/input';
import { screenSkills, type ScreenDeps } from '../../../web/skills/families/screen_ocr_ui_debug';
import { uiaSkills } from '../../../web/skills/families/sys_uia';
import { SkillGateway } from '../../../web/skills/gateway';
import { OcrHandler, backendOcrReader } from '../../../web/skills/handlers';
import { InputInteropService, ScreenService, UIAInteropService, WindowInteropService, type Invoke } from '../../../web/skills/interop';
import { SkillRegistry } from '../../../web/skills/registry';
import { SuspendManager } from '../../../web/skills/suspend';
import { ManualClock, RecordingLog } from './support/memory_desktop';

type Line = { text: string; x: number; y: number; width: number; height: number };

let calls: { cmd: string; args: Record<string, unknown> }[];
let sleeps: number[];
let ocr: Record<string, Line[]>;
let shots: ({ path: string; x: number; y: number; scale_factor: number } | Error)[];
let trees: Record<string, unknown[] | Error>;
let invokeFails: boolean;
let saved: Record<string, unknown>[];
let gateway: SkillGateway;

const line = (text: string, x: number, y: number, width = 100, height = 20): Line => ({ text, x, y, width, height });

const backend = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
  calls.push({ cmd, args });
  switch (cmd) {
    case 'take_screenshot':
    case 'take_region_screenshot': {
      const s = shots.shift() ?? new Error('no capture scripted');
      if (s instanceof Error) throw s;
      return { ...s, width: 800, height: 600 };
    }
    case 'perform_ocr':
      return (ocr[String(args.imagePath)] ?? []).map((l) => l.text).join('\n');
    case 'perform_ocr_structured': {
      const lines = ocr[String(args.imagePath)] ?? [];
      return { full_text: lines.map((l) => l.text).join('\n'), lines };
    }
    case 'cmd_uia_get_window_tree': {
      const t = trees[String(args.windowTitle)] ?? new Error('未找到标题或进程名包含 ' + String(args.windowTitle) + ' 的窗口');
      if (t instanceof Error) throw t;
      return t;
    }
    case 'cmd_uia_invoke_element':
      if (invokeFails) throw new Error('控件不支持 InvokePattern');
      return true;
    case 'cmd_focus_window_by_title':
      return true;
  }
  if (cmd.startsWith('input_')) return null;
  throw new Error('unknown command ' + cmd);
};

const sent = (prefix = 'input_') => calls.filter((c) => c.cmd.startsWith(prefix) || c.cmd === 'cmd_focus_window_by_title' || c.cmd === 'cmd_uia_invoke_element');

async function run(actionId: string, payload: Record<string, unknown>, context?: Record<string, unknown>) {
  return gateway.invoke({ actionId, payload, context });
}

async function data(actionId: string, payload: Record<string, unknown>, context?: Record<string, unknown>) {
  const r = await run(actionId, payload, context);
  expect(r.status, JSON.stringify(r.error)).toBe('success');
  return r.data as Record<string, any>;
}

beforeEach(() => {
  calls = [];
  sleeps = [];
  ocr = {};
  shots = [];
  trees = {};
  invokeFails = false;
  saved = [];
  const clock = new ManualClock();
  const log = new RecordingLog();
  const invoke = backend as unknown as Invoke;
  const sleep = async (ms: number) => void sleeps.push(ms);
  const interop = { invoke, log, sleep };
  let n = 0;
  const deps: ScreenDeps = {
    invoke,
    log,
    screen: new ScreenService(interop),
    input: new InputInteropService(interop),
    uia: new UIAInteropService(interop),
    window: new WindowInteropService(interop),
    ocr: new OcrHandler(backendOcrReader(invoke)),
    parser: new OcrParser({ invoke, sleep }),
    sleep,
    now: () => Date.UTC(2026, 0, 2, 3, 4, 5),
    uuid: () => 'uuid-' + ++n,
    assets: {
      flows: () => [{ id: 'f-1234', flow_config: { shortId: 'abc' } }],
      saveAsset: async (a) => void saved.push(a),
      resourcesImported: () => saved.push({ imported: true }),
    },
  };
  const registry = new SkillRegistry(log);
  for (const s of [...screenSkills(deps), ...uiaSkills(deps), ...inputSkills(deps)]) registry.register(s);
  registry.markInitialized();
  gateway = new SkillGateway({ registry, suspend: new SuspendManager(clock, log), approvals: new DangerApprovals({ showModal: async () => true }, clock, log), initSkills: () => {}, clock, log });
});

describe('ui.find_text', () => {
  it.each([
    ['the exact line after dropping the excluded one', [line('自动登录', 0, 0, 80), line('登录', 200, 100, 40)], { text: '登录', exclude: '自动' }, { x: 220, y: 110, matchedText: '登录' }],
    ['the target inside a longer line', [line('文件 编辑 查看', 10, 0, 300)], { text: '编辑' }, { x: 160, y: 10 }],
    ['the shortest line holding it', [line('Open file now', 0, 0, 130), line('Open', 0, 50, 40)], { text: 'open' }, { x: 20, y: 60, matchedText: 'Open' }],
    ['the normal form with punctuation gone', [line('Log-in!', 0, 0, 70)], { text: 'login' }, { x: 35, y: 10 }],
    ['the most similar line', [line('Setings', 0, 0, 70), line('Cancel', 0, 40, 60)], { text: 'settings' }, { x: 35, y: 10, matchedText: 'Setings' }],
    ['offset and scale of a second monitor', [line('Go', 290, 190, 20, 20)], { text: 'go', window_offset_x: 1920, window_offset_y: 0, scale_factor: 1.5 }, { x: 1480, y: 133 }],
  ])('finds %s', async (_what, lines, payload, expected) => {
    ocr['/shot.png'] = lines;
    const r = await data('ui.find_text', { imagePath: '/shot.png', ...payload });
    expect(r).toMatchObject(expected);
    expect(sleeps).toEqual([50]);
  });

  it('keeps the physical and logical places in its debug record', async () => {
    ocr['/shot.png'] = [line('Go', 290, 190, 20, 20)];
    const r = await data('ui.find_text', { imagePath: '/shot.png', text: 'Go', window_offset_x: '1920', window_offset_y: 0, scale_factor: 1.5 });
    expect(r.debug).toEqual({
      ocr_relative_physical: { x: 300, y: 200 },
      window_offset_physical: { x: 1920, y: 0 },
      global_physical: { x: 2220, y: 200 },
      scale_factor: 1.5,
      final_global_logical: { x: 1480, y: 133 },
    });
  });

  it.each([
    ['offers the lines sharing its first characters', [line('Settings menu', 0, 0), line('Close', 0, 30)], { text: 'Settle up' }, 'Text "settle up" not found. Similar: Settings menu'],
    ['says when nothing is like it', [line('Close', 0, 30)], { text: 'Zoom' }, 'Text "zoom" not found on screen.'],
    ['matches exactly without fuzzy matching', [line('Log-in', 0, 0)], { text: 'login', fuzzyMatch: false }, 'Text "login" not found. Similar: Log-in'],
  ])('%s', async (_what, lines, payload, message) => {
    ocr['/shot.png'] = lines;
    const r = await run('ui.find_text', { imagePath: '/shot.png', ...payload });
    expect(r.status).toBe('failed');
    expect(r.error?.message).toContain(message);
  });
});

describe('screen.capture', () => {
  it('waits for a target, captures again when it shows too little text and keeps the capture as an asset of the flow', async () => {
    shots = [
      { path: '/flows/a/first.png', x: 5, y: 6, scale_factor: 1 },
      { path: '/flows/a/second.png', x: 100, y: 50, scale_factor: 1.25 },
    ];
    ocr['/flows/a/first.png'] = [line('Loading', 0, 0)];
    const r = await data('screen.capture', { targetApp: 'Editor' }, { flowId: 'flow_abc' });
    expect(sleeps).toEqual([1500, 3000]);
    expect(calls.filter((c) => c.cmd === 'take_screenshot').map((c) => c.args)).toEqual([
      { appName: 'Editor', flowId: 'flow_abc', monitorIndex: null },
      { appName: 'Editor', flowId: 'flow_abc', monitorIndex: null },
    ]);
    expect(r).toMatchObject({ status: 'success', path: '/flows/a/second.png', window_offset: { x: 100, y: 50 }, scale_factor: 1.25 });
    expect(r.message).toContain('you MUST pass window_offset.x');
    expect(saved).toEqual([
      {
        id: 'uuid-1',
        flow_id: 'f-1234',
        type: 'image',
        name: 'second.png',
        path: '/flows/a/second.png',
        metadata: { importDate: '2026-01-02T03:04:05.000Z', subType: 'Screen Capture', managed: true },
      },
      { imported: true },
    ]);
  });

  it('captures a monitor at once, without a flow and without the text check', async () => {
    shots = [{ path: '/s.png', x: 1920, y: 0, scale_factor: 1 }];
    const r = await data('screen.capture', { monitorIndex: 1 });
    expect(sleeps).toEqual([]);
    expect(calls.map((c) => c.cmd)).toEqual(['take_screenshot']);
    expect(calls[0].args).toEqual({ appName: null, flowId: null, monitorIndex: 1 });
    expect(r.window_offset).toEqual({ x: 1920, y: 0 });
    expect(saved).toEqual([]);
  });

  it('returns a failed capture as the service gave it', async () => {
    shots = [new Error('No window matches "Editor"')];
    const r = await data('screen.capture', { targetApp: 'Editor', initialDelay: 0 });
    expect(r).toEqual({ success: false, message: 'No window matches "Editor"' });
    expect(sleeps).toEqual([]);
  });

  it('captures a padded region and registers it with its rectangle', async () => {
    shots = [{ path: '/r/region_1.png', x: 0, y: 15, scale_factor: 2 }];
    const r = await data('screen.capture_region', { x: 3.4, y: 20, width: 99.6, height: 50, padding: 5 }, { flowId: 'f-1234' });
    expect(calls[0].args).toEqual({ x: 0, y: 15, width: 110, height: 60, flowId: 'f-1234' });
    expect(r).toEqual({
      status: 'success',
      path: '/r/region_1.png',
      region: { x: 0, y: 15, width: 110, height: 60 },
      window_offset: { x: 0, y: 15 },
      scale_factor: 1,
      message: '区域截图完成: (0, 15) 110x60px → /r/region_1.png',
    });
    expect(saved[0]).toMatchObject({ flow_id: 'f-1234', metadata: { subType: 'Region Capture', region: { x: 0, y: 15, width: 110, height: 60 } } });
    shots = [new Error('Region does not intersect any monitor')];
    const failed = await run('screen.capture_region', { x: 9000, y: 0, width: 10, height: 10 });
    expect(failed.error?.message).toBe('区域截图失败: Region does not intersect any monitor');
  });

  it('reads the text of an image, or says why it could not', async () => {
    ocr['/t.png'] = [line('第一行', 0, 0), line('second', 0, 20)];
    expect(await data('ocr.extract', { imagePath: '/t.png' })).toEqual({ text: '第一行\nsecond', charCount: 10 });
  });
});

describe('input skills', () => {
  it.each([
    ['input.type', 'an empty text typed', { text: '', method: 'type' }, [{ cmd: 'input_type', args: { text: '' } }]],
    ['input.type', 'a text pasted by default', { text: '你好' }, [{ cmd: 'input_paste', args: { text: '你好' } }]],
    ['input.type', 'the clipboard pasted without a text', {}, [{ cmd: 'input_shortcut', args: { modifiers: ['ctrl'], key: 'v' } }]],
    ['input.shortcut', 'a shortcut from its text', { keys: 'Ctrl+Shift+S' }, [{ cmd: 'input_shortcut', args: { modifiers: ['ctrl', 'shift'], key: 's' } }]],
    ['input.mouse_scroll', 'one notch by default', { direction: 'down' }, [{ cmd: 'input_mouse_scroll', args: { direction: 'down', amount: 1 } }]],
    ['input.hold_key', 'a held key', { key: 'shift', action: 'press' }, [{ cmd: 'input_hold_key', args: { keyName: 'shift', action: 'press' } }]],
  ])('%s sends %s', async (skill, _what, payload, expected) => {
    await data(skill, payload);
    expect(calls).toEqual(expected);
  });

  it.each([
    ['input.type', { method: 'type' }, 'input.type 缺少 text 参数（method="type" 时必须提供文本内容）'],
    ['input.shortcut', { keys: 'S' }, 'input.shortcut 参数不完整：需要 {modifiers, key} 或 {keys: "Ctrl+S"} 格式'],
    ['input.shortcut', { modifiers: ['ctrl'] }, 'input.shortcut 参数不完整'],
  ])('%s refuses %j', async (skill, payload, message) => {
    const r = await run(skill, payload);
    expect(r.status).toBe('failed');
    expect(r.error?.message).toContain(message);
    expect(calls).toEqual([]);
  });

  it('clicks at rounded coordinates after its pause, or in place when they are not numbers', async () => {
    expect(await data('input.mouse_click_at', { x: 10.6, y: '20', button: 'right' })).toEqual({ status: 'success', x: 11, y: 20, button: 'right', message: '已点击坐标 (11, 20) [right]' });
    expect(calls).toEqual([
      { cmd: 'input_mouse_move', args: { x: 11, y: 20 } },
      { cmd: 'input_mouse_click', args: { button: 'right' } },
    ]);
    expect(sleeps).toEqual([80]);
    calls = [];
    const r = await data('input.mouse_click_at', { x: 'abc', y: 5 });
    expect(r.message).toBe('坐标无效，已在当前鼠标位置点击 [left]（鼠标可能已在前步移至正确位置）');
    expect(calls).toEqual([{ cmd: 'input_mouse_click', args: { button: 'left' } }]);
    calls = [];
    expect((await data('input.mouse_double_click_at', { x: 1, y: 2, delay: 0 })).message).toBe('已双击坐标 (1, 2) [left]');
    expect(calls.map((c) => c.cmd)).toEqual(['input_mouse_move', 'input_mouse_double_click']);
  });
});

const el = (name: string, control_type: string, automation_id: string, rect?: number[]) => ({ name, control_type, automation_id, ...(rect ? { bounding_rectangle: rect } : {}) });

describe('sys.uia_invoke', () => {
  it('presses Alt and the menu letter when the window has no such element', async () => {
    trees['记事本'] = [el('保存', 'Button', 'save')];
    const r = await data('sys.uia_invoke', { targetName: '文件', windowTitle: '记事本' });
    expect(r).toMatchObject({ success: true, method: 'keyboard_shortcut', shortcut: 'Alt+F', element: '文件' });
    expect(sent()).toEqual([
      { cmd: 'cmd_focus_window_by_title', args: { windowTitle: '记事本' } },
      { cmd: 'input_shortcut', args: { modifiers: ['alt'], key: 'f' } },
    ]);
    expect(sleeps).toEqual([300]);
  });

  it('invokes the id of the element the window tree names, trying the context window when the title fails', async () => {
    trees['Editor - notes.txt'] = [el('Save file', 'Button', 'save-btn'), el('Save', 'Text', 'label')];
    const r = await data('sys.uia_invoke', { targetName: 'save', windowTitle: 'Editor' }, { contextData: { window_title: 'Editor - notes.txt' } });
    expect(r).toBe(true);
    expect(calls.filter((c) => c.cmd.startsWith('cmd_uia')).map((c) => [c.cmd, c.args])).toEqual([
      ['cmd_uia_get_window_tree', { windowTitle: 'Editor' }],
      ['cmd_uia_get_window_tree', { windowTitle: 'Editor - notes.txt' }],
      ['cmd_uia_invoke_element', { automationId: 'label' }],
    ]);
  });

  it('passes over pressable elements without a name', async () => {
    trees['App'] = [el('', 'Button', 'blank'), el('Save', 'Button', 'save')];
    expect(await data('sys.uia_invoke', { targetName: 'Save file', windowTitle: 'App' })).toBe(true);
    expect(calls.at(-1)).toEqual({ cmd: 'cmd_uia_invoke_element', args: { automationId: 'save' } });
  });

  it('clicks the centre of a listed element that has only a rectangle', async () => {
    const list = [el('OK', 'Button', '', [100, 200, 80, 30])];
    const r = await data('sys.uia_invoke', { automationId: list, targetName: 'ok', windowTitle: 'Dialog' });
    expect(r).toEqual({ success: true, method: 'coordinate_click', element: 'OK', controlType: 'Button', position: { x: 140, y: 215 } });
    expect(sent().map((c) => c.cmd)).toEqual(['cmd_focus_window_by_title', 'input_mouse_move', 'input_mouse_click']);
    expect(sleeps).toEqual([300, 100]);
  });

  it('clicks the element by its rectangle when invoking its id fails', async () => {
    invokeFails = true;
    trees['App'] = [el('Go', 'Button', 'go', [10, 10, 20, 20])];
    const r = await data('sys.uia_invoke', { automationId: 'go', windowTitle: 'App' });
    expect(r).toEqual({ success: true, method: 'invoke_fallback_coordinate_click', element: 'Go', position: { x: 20, y: 20 }, note: 'InvokePattern 失败后自动降级为坐标点击' });
    trees['App'] = [];
    const failed = await run('sys.uia_invoke', { automationId: 'go', windowTitle: 'App' });
    expect(failed.error?.message).toContain('控件不支持 InvokePattern');
  });

  it('falls back to the text in the prefetched screenshot, in screen coordinates', async () => {
    ocr['/pre.png'] = [line('Publish', 200, 100, 100, 20)];
    const context = { prefetchedScreenshotPath: '/pre.png', prefetchedScreenshotMetadata: { x: 1920, y: 0, scale_factor: 2 } };
    const r = await data('sys.uia_invoke', { targetName: 'Publish' }, context);
    expect(r).toMatchObject({ method: 'ocr_visual_fallback', position: { x: 2045, y: 55 } });
    expect(sent()).toContainEqual({ cmd: 'input_mouse_move', args: { x: 2045, y: 55 } });
    const none = await run('sys.uia_invoke', { targetName: 'Nowhere' }, context);
    expect(none.error?.message).toBe('无法确定要点击的目标元素 "Nowhere"。UIA 和 OCR 视觉方案均未能找到该元素。');
  });
});

describe('window trees and context menus', () => {
  it('reads the tree of the first window that answers, or gives the last error', async () => {
    trees['gedit'] = [el('Open', 'Button', 'open')];
    expect(await data('sys.uia_get_tree', { windowTitle: 'Gedit' }, { processName: 'gedit.exe' })).toEqual([el('Open', 'Button', 'open')]);
    const r = await run('sys.uia_get_tree', { windowTitle: 'Nothing' });
    expect(r.error?.message).toContain('未找到标题或进程名包含 Nothing 的窗口');
  });

  it('opens the menu and clicks the item found by OCR when the menu has no tree', async () => {
    shots = [{ path: '/menu.png', x: 0, y: 0, scale_factor: 1 }];
    ocr['/menu.png'] = [line('Copy', 300, 400, 60, 20), line('Paste', 300, 420, 60, 20)];
    const r = await data('sys.context_menu', { x: 310.4, y: 390, menuItem: 'paste' });
    expect(r).toEqual({ status: 'success', method: 'ocr_click', menuItem: 'paste', message: '已通过 OCR 点击菜单项「Paste」' });
    expect(sent('input_')).toEqual([
      { cmd: 'input_mouse_move', args: { x: 310, y: 390 } },
      { cmd: 'input_mouse_click', args: { button: 'right' } },
      { cmd: 'input_mouse_move', args: { x: 330, y: 430 } },
      { cmd: 'input_mouse_click', args: { button: 'left' } },
    ]);
    expect(sleeps).toEqual([80, 500, 80]);
    shots = [{ path: '/menu.png', x: 0, y: 0, scale_factor: 1 }];
    const missing = await run('sys.context_menu', { x: 1, y: 1, menuItem: 'Rename', waitMs: 0 });
    expect(missing.error?.message).toBe('未能在上下文菜单中找到菜单项「Rename」。菜单可能已关闭，或菜单项文字不匹配。');
  });
});

// UI Automation skills: reading a window's element tree and pressing its elements, falling back
// to a click on the element's place, the menu's keyboard letter or the text seen by OCR; and
// choosing from a context menu.
import { SkillCategory, type SkillContext, type BuiltinSkill } from '../types';
import { WAITS, centreOf, numeric, ocrLines, params, str, text, type ScreenDeps } from './screen_ocr_ui_debug';

const TAG = 'UIASkills';

interface Element {
  name?: unknown;
  control_type?: unknown;
  automation_id?: unknown;
  bounding_rectangle?: unknown;
}

const nameOf = (e: Element) => (typeof e.name === 'string' ? e.name.toLowerCase() : '');
const idOf = (e: Element | undefined) => (e && typeof e.automation_id === 'string' && e.automation_id ? e.automation_id : null);

function rectOf(e: Element): [number, number, number, number] | null {
  const r = e.bounding_rectangle;
  if (!Array.isArray(r) || r.length < 4 || !r.slice(0, 4).every((v) => typeof v === 'number' && Number.isFinite(v))) return null;
  return [r[0], r[1], r[2], r[3]];
}

const centre = (r: [number, number, number, number]) => ({ x: Math.round(r[0] + r[2] / 2), y: Math.round(r[1] + r[3] / 2) });

const PRESSABLE = ['Button', 'MenuItem', 'SplitButton', 'Hyperlink', 'TabItem', 'ListItem'];
const CLICKABLE = ['Button', 'MenuItem', 'SplitButton', 'Hyperlink'];

// Holds `n` or is held by it; a short name only counts as held by a long enough target.
const loosely = (en: string, n: string) => en.includes(n) || (en.length >= 2 && n.length >= 3 && n.includes(en));

// The element of `list` that `name` means.
export function matchElement(list: Element[], name: string): Element | undefined {
  const n = name.toLowerCase();
  return (
    list.find((e) => nameOf(e) === n) ??
    list.find((e) => {
      const en = nameOf(e);
      return typeof e.control_type === 'string' && PRESSABLE.includes(e.control_type) && en !== '' && (en.includes(n) || n.includes(en));
    }) ??
    list.find((e) => loosely(nameOf(e), n))
  );
}

// Menus of a menu bar that answer to Alt and a letter.
const MENU_LETTERS: Record<string, string> = {
  文件: 'f', file: 'f',
  编辑: 'e', edit: 'e',
  格式: 'o', format: 'o',
  查看: 'v', view: 'v',
  帮助: 'h', help: 'h',
  工具: 't', tools: 't',
  插入: 'i', insert: 'i',
  窗口: 'w', window: 'w',
  选择: 's', selection: 's',
  终端: 't', terminal: 't',
};

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const first = (...values: unknown[]) => values.map(str).find((v) => v !== '') ?? '';
const withoutExe = (s: string) => s.replace(/\.exe$/i, '');

function contextWindowTitle(context: SkillContext): string {
  return first(obj(context.contextData).window_title, obj(context.resources).window_title, context.window_title, context.windowTitle);
}

function contextProcess(context: SkillContext): string {
  return withoutExe(first(obj(context.contextData).process_name, obj(context.resources).process_name, context.process_name, context.processName));
}

const related = (a: string, b: string) => a.toLowerCase().includes(b.toLowerCase()) || b.toLowerCase().includes(a.toLowerCase());

export function uiaSkills(deps: ScreenDeps): BuiltinSkill[] {
  const { log, uia, input } = deps;

  // The given title, then the context's window title and process name where they are related.
  const candidates = (title: string, context: SkillContext): string[] => {
    const list = [title.trim()];
    const ctxTitle = contextWindowTitle(context);
    if (ctxTitle && related(title, ctxTitle) && ctxTitle !== list[0]) {
      log.info(TAG, '上下文补充窗口标题: "' + ctxTitle + '"');
      list.push(ctxTitle);
    }
    const proc = contextProcess(context);
    if (proc && related(title, proc) && !list.includes(proc)) {
      log.info(TAG, '上下文补充进程名: "' + proc + '"');
      list.push(proc);
    }
    return [...new Set(list.filter((c) => c !== ''))];
  };

  const focus = async (windowTitle: string) => {
    if (!windowTitle) return;
    try {
      await deps.window.focusApplication(windowTitle);
    } catch (e) {
      log.warn(TAG, String(e instanceof Error ? e.message : e));
    }
    await deps.sleep(WAITS.focusSettle);
  };

  const clickElement = async (e: Element, rect: [number, number, number, number], method: string, windowTitle: string) => {
    await focus(windowTitle);
    const position = centre(rect);
    await input.clickAt(position.x, position.y, 'left', WAITS.uiaClick);
    return { success: true, method, element: e.name, controlType: e.control_type, position };
  };

  const treeOf = async (title: string): Promise<Element[]> => (await uia.getWindowTree(title)) as Element[];

  const invoke = async (p: Record<string, unknown>, context: SkillContext) => {
    const target = str(p.targetName);
    const n = target.toLowerCase();
    const windowC = first(p.windowTitle, context.windowTitle, context.window_title, obj(context.contextData).window_title) || contextProcess(context);
    let id: string | null = null;

    if (typeof p.automationId === 'string' && p.automationId.trim()) id = p.automationId.trim();
    else if (Array.isArray(p.automationId) && target) {
      const list = p.automationId as Element[];
      const e = list.find((x) => nameOf(x) === n) ?? list.find((x) => loosely(nameOf(x), n));
      if (e) {
        id = idOf(e);
        const rect = rectOf(e);
        if (!id && rect) return clickElement(e, rect, 'coordinate_click', windowC);
      }
      id ??= idOf(list.find((x) => typeof x.control_type === 'string' && CLICKABLE.includes(x.control_type) && nameOf(x).includes(n) && idOf(x)));
    }

    if (!id && target && Array.isArray(context.prefetchedUiaTree)) {
      const e = matchElement(context.prefetchedUiaTree as Element[], target);
      if (e && idOf(e)) {
        id = idOf(e);
        log.info(TAG, '命中 Kite 预取 UIA 树: "' + target + '" → ' + id);
      } else if (e && rectOf(e)) return clickElement(e, rectOf(e)!, 'prefetched_uia_coordinate_click', windowC);
    }

    if (!id && target && windowC) {
      for (const c of candidates(windowC, context)) {
        let tree: Element[];
        try {
          tree = await treeOf(c);
        } catch {
          continue;
        }
        const e = matchElement(tree, target);
        if (e && idOf(e)) id = idOf(e);
        else if (e && rectOf(e)) return clickElement(e, rectOf(e)!, 'coordinate_click', c);
        break;
      }
    }

    if (!id && target && MENU_LETTERS[n]) {
      const letter = MENU_LETTERS[n];
      await focus(windowC);
      await deps.invoke('input_shortcut', { modifiers: ['alt'], key: letter });
      return { success: true, method: 'keyboard_shortcut', shortcut: 'Alt+' + letter.toUpperCase(), element: target, note: '通过键盘快捷键触发菜单（UIA 无法直接操作此类控件）' };
    }

    if (!id) {
      const shot = str(context.prefetchedScreenshotPath);
      const found = target && shot ? await deps.ocr.findTextPosition(shot, target) : null;
      if (found) {
        const meta = context.prefetchedScreenshotMetadata as { x?: unknown; y?: unknown; scale_factor?: unknown } | undefined;
        let position = { x: found.x, y: found.y };
        if (meta && typeof meta === 'object') {
          const scale = numeric(meta.scale_factor) || 1;
          position = { x: Math.round((numeric(meta.x) ?? 0) + found.x / scale), y: Math.round((numeric(meta.y) ?? 0) + found.y / scale) };
        } else {
          log.warn(TAG, '缺少 prefetchedScreenshotMetadata，无法进行屏幕坐标转换，可能会点击到错误的绝对坐标');
        }
        await focus(windowC);
        await input.clickAt(position.x, position.y, 'left', WAITS.uiaClick);
        return { success: true, method: 'ocr_visual_fallback', element: target, position, note: 'UIA 无法匹配目标元素，自动降级为 OCR 视觉点击方案' };
      }
      throw new Error('无法确定要点击的目标元素 "' + (target || '(未指定)') + '"。UIA 和 OCR 视觉方案均未能找到该元素。');
    }

    try {
      return await uia.invokeElement(id);
    } catch (err) {
      for (const c of windowC ? candidates(windowC, context) : []) {
        let tree: Element[];
        try {
          tree = await treeOf(c);
        } catch {
          continue;
        }
        const e = tree.find((x) => idOf(x) === id && rectOf(x));
        if (e) {
          const r = await clickElement(e, rectOf(e)!, 'invoke_fallback_coordinate_click', c);
          return { success: true, method: r.method, element: r.element, position: r.position, note: 'InvokePattern 失败后自动降级为坐标点击' };
        }
      }
      throw err;
    }
  };

  const contextMenu = async (p: Record<string, unknown>) => {
    const x = Math.round(Number(p.x));
    const y = Math.round(Number(p.y));
    await input.moveMouse(x, y);
    await deps.sleep(WAITS.coordinateClick);
    await input.clickMouse('right');
    await deps.sleep(numeric(p.waitMs) ?? WAITS.menu);
    const item = typeof p.menuItem === 'string' ? p.menuItem : '';
    if (!item.trim()) return { status: 'success', x, y, message: '右键菜单已打开，请用 sys.uia_invoke 或 ui.find_text 选择菜单项' };
    const wanted = item.trim().toLowerCase();
    let tree: Element[] | null = null;
    try {
      tree = await treeOf('__CONTEXT_MENU__');
    } catch {
      log.warn(TAG, 'UIA 菜单查找失败，降级到 OCR');
    }
    if (tree) {
      const e = tree.find((x) => {
        const en = nameOf(x).trim();
        return en !== '' && (en === wanted || en.includes(wanted));
      });
      const id = idOf(e);
      if (e && id) {
        await uia.invokeElement(id);
        return { status: 'success', method: 'uia_invoke', menuItem: item, message: '已通过 UIA 点击菜单项「' + String(e.name) + '」' };
      }
      const rect = e && rectOf(e);
      if (e && rect) {
        const c = centre(rect);
        await input.clickAt(c.x, c.y, 'left', WAITS.coordinateClick);
        return { status: 'success', method: 'coordinate_click', menuItem: item, message: '已通过坐标点击菜单项「' + String(e.name) + '」' };
      }
    } else {
      const shot = await deps.screen.captureScreen(null, null, 0);
      if (shot.success) {
        const line = (await ocrLines(deps, shot.path)).find((l) => l.text.toLowerCase().includes(wanted));
        if (line) {
          // The line's place in the image, on the screen the input commands click on.
          const c = centreOf(line);
          const scale = shot.metadata.scale_factor || 1;
          await input.clickAt(Math.round((c.x + shot.metadata.x) / scale), Math.round((c.y + shot.metadata.y) / scale), 'left', WAITS.coordinateClick);
          return { status: 'success', method: 'ocr_click', menuItem: item, message: '已通过 OCR 点击菜单项「' + line.text + '」' };
        }
      }
    }
    throw new Error('未能在上下文菜单中找到菜单项「' + item + '」。菜单可能已关闭，或菜单项文字不匹配。');
  };

  return [
    {
      name: 'sys.uia_get_tree',
      category: SkillCategory.SYSTEM_CONTROL,
      safetyLevel: 'safe',
      description: '读取窗口的 UI Automation 元素树：每个元素的名称 name、类型 control_type、automation_id 和位置 bounding_rectangle。参数 windowTitle 为窗口标题或进程名。',
      tags: ['UIA', '控件树', '窗口元素'],
      parameters: params({ windowTitle: text('窗口标题或进程名') }, ['windowTitle']),
      handler: async (p, context) => {
        const list = candidates(String(p.windowTitle), context);
        let last: unknown;
        for (const c of list) {
          try {
            return await uia.getWindowTree(c);
          } catch (e) {
            last = e;
          }
        }
        throw last ?? new Error('无法找到任何匹配的窗口 (尝试了: ' + list.join(', ') + ')');
      },
    },
    {
      name: 'sys.uia_invoke',
      category: SkillCategory.SYSTEM_CONTROL,
      safetyLevel: 'careful',
      priority: 70,
      description:
        '按下窗口中的控件（按钮、菜单项、链接等）。automationId 为控件的 automation_id，或 sys.uia_get_tree 的结果列表；targetName 为控件名称；windowTitle 为窗口标题。找不到控件时会改用坐标点击、菜单快捷键或 OCR 点击。',
      tags: ['UIA', '点击控件', '按钮'],
      examples: [{ userSays: '点击记事本的文件菜单', params: { targetName: '文件', windowTitle: '记事本' } }],
      parameters: params({
        automationId: { type: 'string', description: '控件的 automation_id，或 sys.uia_get_tree 返回的元素列表' },
        targetName: text('控件名称'),
        windowTitle: text('窗口标题'),
      }),
      handler: (p, context) => invoke(p, context),
    },
    {
      name: 'sys.context_menu',
      category: SkillCategory.INPUT_SIMULATION,
      safetyLevel: 'careful',
      priority: 70,
      description: '在坐标 (x, y) 处右键打开上下文菜单；给出 menuItem 时再点击该菜单项。waitMs 为等待菜单出现的毫秒数，默认 500。',
      tags: ['右键', '上下文菜单', 'context menu'],
      parameters: params({ x: { type: 'number', description: 'x 坐标' }, y: { type: 'number', description: 'y 坐标' }, menuItem: text('要点击的菜单项文字'), waitMs: { type: 'number', description: '等待毫秒数' } }, ['x', 'y']),
      handler: (p) => contextMenu(p),
    },
  ];
}

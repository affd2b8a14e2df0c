// Input skills: typing, keys, shortcuts and the mouse.
import { SkillCategory, type BuiltinSkill } from '../types';
import { WAITS, numeric, orDefault, params, text, type ScreenDeps } from './screen_ocr_ui_debug';

const TAG = 'InputSkills';

const KEYS = ['enter', 'tab', 'space', 'backspace', 'delete', 'escape', 'up', 'down', 'left', 'right', ...Array.from({ length: 12 }, (_, i) => 'f' + (i + 1)), 'home', 'end', 'pageup', 'pagedown', 'ctrl', 'alt', 'shift', 'win'];
const BUTTONS = ['left', 'right', 'middle'];

const buttonOf = (v: unknown) => (typeof v === 'string' && v ? v : 'left');
const xy = { x: { type: 'number', description: 'x 坐标（屏幕逻辑像素）' }, y: { type: 'number', description: 'y 坐标（屏幕逻辑像素）' } };

export function inputSkills(deps: ScreenDeps): BuiltinSkill[] {
  const { log, input } = deps;
  const base = { category: SkillCategory.INPUT_SIMULATION, safetyLevel: 'careful' as const };

  const clickAt = (double: boolean) => async (p: Record<string, unknown>) => {
    const button = buttonOf(p.button);
    const x = numeric(p.x);
    const y = numeric(p.y);
    const click = () => (double ? input.doubleClickMouse(button) : input.clickMouse(button));
    if (x === undefined || y === undefined) {
      log.warn(TAG, '坐标无效 (' + String(p.x) + ', ' + String(p.y) + ')，在当前鼠标位置' + (double ? '双击' : '点击'));
      await click();
      return {
        status: 'success',
        button,
        message: double ? '坐标无效，已在当前鼠标位置双击 [' + button + ']' : '坐标无效，已在当前鼠标位置点击 [' + button + ']（鼠标可能已在前步移至正确位置）',
      };
    }
    const rx = Math.round(x);
    const ry = Math.round(y);
    await input.moveMouse(rx, ry);
    const delay = orDefault(p.delay, WAITS.coordinateClick);
    if (delay > 0) await deps.sleep(delay);
    await click();
    return { status: 'success', x: rx, y: ry, button, message: (double ? '已双击坐标 (' : '已点击坐标 (') + rx + ', ' + ry + ') [' + button + ']' };
  };

  return [
    {
      ...base,
      name: 'input.type',
      priority: 85,
      description: '在当前焦点处输入文字。method 为 "paste"（默认，经剪贴板粘贴，不受输入法影响）或 "type"（逐字键入）；不给 text 时按 Ctrl+V 粘贴剪贴板内容。',
      tags: ['输入', '打字', 'type'],
      examples: [{ userSays: '输入 你好', params: { text: '你好' } }],
      parameters: params({ text: text('要输入的文字'), method: { type: 'string', description: '输入方式', enum: ['paste', 'type'] } }),
      handler: async (p) => {
        const method = p.method === 'type' ? 'type' : 'paste';
        if (p.text === undefined || p.text === null) {
          if (method === 'type') throw new Error('input.type 缺少 text 参数（method="type" 时必须提供文本内容）');
          log.info(TAG, '无 text 参数，模拟 Ctrl+V 粘贴剪贴板内容');
          return deps.invoke('input_shortcut', { modifiers: ['ctrl'], key: 'v' });
        }
        const value = String(p.text);
        return method === 'paste' ? deps.invoke('input_paste', { text: value }) : deps.invoke('input_type', { text: value });
      },
    },
    {
      ...base,
      name: 'input.key',
      priority: 75,
      description: '按一下键盘按键，如 enter、tab、escape、f5。',
      tags: ['按键', '回车', 'key'],
      examples: [{ userSays: '按回车', params: { key: 'enter' } }],
      parameters: params({ key: { type: 'string', description: '按键名', enum: KEYS } }, ['key']),
      handler: (p) => deps.invoke('input_key_tap', { keyName: String(p.key) }),
    },
    {
      ...base,
      name: 'input.shortcut',
      priority: 80,
      description: '按组合键：modifiers（如 ["ctrl"]）加 key（如 "s"），或 keys 文本（如 "Ctrl+S"）。',
      tags: ['快捷键', '组合键', 'shortcut'],
      examples: [{ userSays: '按 Ctrl+S', params: { keys: 'Ctrl+S' } }],
      parameters: params({
        modifiers: { type: 'array', items: { type: 'string' }, description: '修饰键，如 ctrl、alt、shift、win' },
        key: text('主键'),
        keys: text('组合键文本，如 "Ctrl+S"'),
      }),
      handler: (p) => {
        let modifiers = Array.isArray(p.modifiers) && p.modifiers.length ? p.modifiers.map(String) : undefined;
        let key = typeof p.key === 'string' && p.key ? p.key : undefined;
        if (!modifiers && typeof p.keys === 'string') {
          const parts = p.keys.split('+').map((k) => k.trim().toLowerCase());
          if (parts.length >= 2) {
            key = parts[parts.length - 1];
            modifiers = parts.slice(0, -1);
            log.info(TAG, '解析快捷键 "' + p.keys + '": modifiers=' + JSON.stringify(modifiers) + ', key=' + key);
          }
        }
        if (!modifiers || !key) throw new Error('input.shortcut 参数不完整：需要 {modifiers, key} 或 {keys: "Ctrl+S"} 格式');
        return deps.invoke('input_shortcut', { modifiers, key });
      },
    },
    {
      ...base,
      name: 'input.mouse_move',
      priority: 70,
      description: '把鼠标移到屏幕坐标 (x, y)，然后等待 delay 毫秒（默认 100）。',
      tags: ['移动鼠标', 'mouse move'],
      parameters: params({ ...xy, delay: { type: 'number', description: '移动后等待的毫秒数' } }, ['x', 'y']),
      handler: async (p) => {
        const x = Math.round(Number(p.x));
        const y = Math.round(Number(p.y));
        await input.moveMouse(x, y);
        const delay = orDefault(p.delay, 100);
        if (delay > 0) await deps.sleep(delay);
        return { status: 'success', x, y };
      },
    },
    {
      ...base,
      name: 'input.mouse_click',
      priority: 75,
      description: '在鼠标当前位置单击，button 为 left（默认）、right 或 middle。',
      tags: ['单击', '鼠标点击', 'click'],
      parameters: params({ button: { type: 'string', description: '鼠标按键', enum: BUTTONS } }),
      handler: (p) => deps.invoke('input_mouse_click', { button: buttonOf(p.button) }),
    },
    {
      ...base,
      name: 'input.mouse_double_click',
      priority: 70,
      description: '在鼠标当前位置双击。',
      tags: ['双击', 'double click'],
      parameters: params({ button: { type: 'string', description: '鼠标按键', enum: BUTTONS } }),
      handler: (p) => deps.invoke('input_mouse_double_click', { button: buttonOf(p.button) }),
    },
    {
      ...base,
      name: 'input.mouse_scroll',
      priority: 75,
      description: '滚动鼠标滚轮，direction 为 up 或 down，amount 为格数（默认 1）。',
      tags: ['滚动', '滚轮', 'scroll'],
      parameters: params({ direction: { type: 'string', description: '方向', enum: ['up', 'down'] }, amount: { type: 'number', description: '滚动格数' } }, ['direction']),
      handler: (p) => deps.invoke('input_mouse_scroll', { direction: String(p.direction), amount: orDefault(p.amount, 1) }),
    },
    {
      ...base,
      name: 'input.mouse_click_at',
      priority: 90,
      description: '移动到屏幕坐标 (x, y) 并单击，坐标可直接用 ui.find_text 的结果。button 默认 left，delay 为移动与点击之间的毫秒数（默认 80）。',
      tags: ['点击坐标', 'click at'],
      examples: [{ userSays: '点击找到的位置', params: { x: '{{STEP_2_RESULT.x}}', y: '{{STEP_2_RESULT.y}}' } }],
      parameters: params({ ...xy, button: { type: 'string', description: '鼠标按键', enum: BUTTONS }, delay: { type: 'number', description: '毫秒' } }, ['x', 'y']),
      handler: clickAt(false),
    },
    {
      ...base,
      name: 'input.mouse_double_click_at',
      priority: 85,
      description: '移动到屏幕坐标 (x, y) 并双击。',
      tags: ['双击坐标', 'double click at'],
      parameters: params({ ...xy, button: { type: 'string', description: '鼠标按键', enum: BUTTONS }, delay: { type: 'number', description: '毫秒' } }, ['x', 'y']),
      handler: clickAt(true),
    },
    {
      ...base,
      name: 'input.hold_key',
      priority: 65,
      description: '按住（press）或松开（release）一个修饰键：shift、ctrl、alt、win。按住后须再用 release 松开。',
      tags: ['按住按键', 'hold key'],
      parameters: params(
        { key: { type: 'string', description: '按键', enum: ['shift', 'ctrl', 'alt', 'win'] }, action: { type: 'string', description: '动作', enum: ['press', 'release'] } },
        ['key', 'action'],
      ),
      handler: (p) => deps.invoke('input_hold_key', { keyName: String(p.key), action: String(p.action) }),
    },
  ];
}

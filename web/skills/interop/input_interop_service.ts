// Mouse and keyboard input through the backend.
import { defaultSleep, wrapped, type InteropDeps } from './backend';

export class InputInteropService {
  constructor(private readonly deps: InteropDeps) {}

  async moveMouse(x: number, y: number): Promise<true> {
    await wrapped('移动鼠标到位置 (' + x + ', ' + y + ') 失败：', () => this.deps.invoke('input_mouse_move', { x: Math.round(x), y: Math.round(y) }));
    return true;
  }

  async clickMouse(button = 'left'): Promise<true> {
    await wrapped('点击鼠标 ' + button + ' 失败：', () => this.deps.invoke('input_mouse_click', { button }));
    return true;
  }

  async doubleClickMouse(button = 'left'): Promise<true> {
    await wrapped('双击鼠标 ' + button + ' 失败：', () => this.deps.invoke('input_mouse_double_click', { button }));
    return true;
  }

  async clickAt(x: number, y: number, button = 'left', delay = 80): Promise<true> {
    await wrapped('移动并点击 (' + x + ', ' + y + ') [' + button + '] 失败：', async () => {
      await this.deps.invoke('input_mouse_move', { x: Math.round(x), y: Math.round(y) });
      if (delay > 0) await (this.deps.sleep ?? defaultSleep)(delay);
      await this.deps.invoke('input_mouse_click', { button });
    });
    return true;
  }

  async typeText(text: string): Promise<true> {
    if (!text) return true;
    await wrapped('输入文本失败：', () => this.deps.invoke('input_type', { text }));
    return true;
  }
}

// Bringing a window to the front by its title.
import { wrapped, type InteropDeps } from './backend';

export class WindowInteropService {
  constructor(private readonly deps: InteropDeps) {}

  // True when a window was focused, false when none has the title.
  async focusApplication(windowTitle: string): Promise<boolean> {
    if (!windowTitle || !windowTitle.trim()) throw new Error('系统级聚焦失败：窗口标题为空');
    this.deps.log.debug('WindowInteropService', '请求聚焦窗口: ' + windowTitle);
    const r = await wrapped('聚焦窗口 "' + windowTitle + '" 失败：', () => this.deps.invoke('cmd_focus_window_by_title', { windowTitle }));
    return r === true;
  }
}

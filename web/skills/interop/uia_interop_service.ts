// Window trees, outlines and element invocation through the accessibility layer.
import { wrapped, type InteropDeps } from './backend';

export class UIAInteropService {
  constructor(private readonly deps: InteropDeps) {}

  async getWindowTree(windowTitle: string): Promise<unknown[]> {
    if (!windowTitle || !windowTitle.trim()) throw new Error('获取窗口节点树必须要提供 windowTitle 参数');
    const tree = await wrapped('UIA 提取树结构挂起: ', () => this.deps.invoke('cmd_uia_get_window_tree', { windowTitle }));
    const list = Array.isArray(tree) ? tree : [];
    this.deps.log.debug('UIAInteropService', '成功提取到 ' + list.length + ' 个非空组件');
    return list;
  }

  async getWindowOutline(windowTitle: string, maxDepth?: number | null): Promise<unknown> {
    if (!windowTitle || !windowTitle.trim()) throw new Error('获取窗口大纲必须要提供 windowTitle 参数');
    return wrapped('UIA 窗口大纲获取失败: ', () => this.deps.invoke('cmd_uia_get_window_outline', { windowTitle, maxDepth: maxDepth ?? null }));
  }

  async invokeElement(automationId: string): Promise<unknown> {
    return wrapped('UIA 劫持物理点击失败: ', () => this.deps.invoke('cmd_uia_invoke_element', { automationId }));
  }
}

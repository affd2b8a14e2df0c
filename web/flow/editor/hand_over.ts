// Handing the open flow to the workbench: the flow is saved, the workbench opened for it, and the
// editor closes once the workbench shows (or after a bounded wait). A failed save hands nothing
// over, and an editor whose workbench did not open stays.
export interface HandOverDeps {
  flowId(): string | null;
  save(): Promise<void>;
  openWorkbench(flowId: string): Promise<string | null>;
  // Keeps the main window away while this window hands over, then waits for the other to show.
  handOver(target: string): Promise<boolean>;
  closeWindow(): Promise<void>;
  warn(message: string, detail?: unknown): void;
  error(message: string, detail?: unknown): void;
}

export async function handOverToWorkbench(d: HandOverDeps): Promise<boolean> {
  const flowId = d.flowId();
  if (!flowId) return false;
  try {
    await d.save();
  } catch (e) {
    d.error('[FlowLayout] 保存工作流失败，未打开工作台:', e);
    return false;
  }
  const label = await d.openWorkbench(flowId);
  if (!label) return false;
  if (!(await d.handOver(label))) d.warn('[FlowLayout] 等待工作台窗口可见超时，继续关闭编辑器:', label);
  await d.closeWindow();
  return true;
}

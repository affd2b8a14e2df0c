// Screenshots of a monitor or a region into the flow's folder.
import type { InteropDeps } from './backend';
import { errorMessage } from '../types';

const TAG = 'ScreenService';

export interface CaptureMetadata {
  x: number;
  y: number;
  width: number;
  height: number;
  scale_factor: number;
}

export type CaptureResult = { success: true; path: string; metadata: CaptureMetadata } | { success: false; message: string };

// The command's answer: {path, x, y, width, height, scale_factor}.
function captured(answer: unknown): CaptureResult {
  const s = answer as CaptureMetadata & { path: string };
  return { success: true, path: s.path, metadata: { x: s.x, y: s.y, width: s.width, height: s.height, scale_factor: s.scale_factor } };
}

export class ScreenService {
  constructor(private readonly deps: InteropDeps) {}

  async captureScreen(appName?: string | null, flowId?: string | null, monitorIndex?: number | null): Promise<CaptureResult> {
    this.deps.log.debug(TAG, '正在截图... (目标应用: ' + (appName || '全屏') + ', 流程: ' + (flowId || '无') + ', 显示器: ' + (monitorIndex ?? 0) + ')');
    try {
      const r = captured(await this.deps.invoke('take_screenshot', { appName: appName ?? null, flowId: flowId ?? null, monitorIndex: monitorIndex ?? null }));
      if (r.success) this.deps.log.debug(TAG, '截图已保存: ' + r.path);
      return r;
    } catch (e) {
      return { success: false, message: errorMessage(e) };
    }
  }

  async captureRegion(rect: { x: number; y: number; width: number; height: number }, flowId?: string | null): Promise<CaptureResult> {
    try {
      const r = captured(
        await this.deps.invoke('take_region_screenshot', {
          x: Math.round(rect.x),
          y: Math.round(rect.y),
          width: Math.round(rect.width),
          height: Math.round(rect.height),
          flowId: flowId ?? null,
        }),
      );
      if (r.success) this.deps.log.debug(TAG, '截图已保存: ' + r.path);
      return r;
    } catch (e) {
      return { success: false, message: errorMessage(e) };
    }
  }
}

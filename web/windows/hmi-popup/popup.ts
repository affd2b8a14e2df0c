// The popup window's side of the exchange: each question from the main window is asked through
// this window's own broker, answered back by request id, and the window hides again.
import { Logger } from '../../pages/runtime/logger';
import type { InteractionBroker } from '../../workbench/interaction/broker';
import { HMI_POPUP_REQUEST, HMI_POPUP_RESPONSE, type PopupRequest, type PopupResponse } from '../../workbench/interaction/types';

export interface PopupDeps {
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
  emit(event: string, payload: unknown): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
}

export async function servePopupRequests(broker: InteractionBroker, deps: PopupDeps): Promise<() => void> {
  return deps.listen(HMI_POPUP_REQUEST, (e) => {
    const req = e.payload as PopupRequest | null;
    if (!req || typeof req.id !== 'string') return;
    void answer(broker, deps, req);
  });
}

async function answer(broker: InteractionBroker, deps: PopupDeps, req: PopupRequest): Promise<void> {
  Logger.info('HmiPopup', '收到交互请求:', req.title, req.type);
  try {
    await deps.show();
  } catch (e) {
    Logger.warn('HmiPopup', '显示窗口失败:', e);
  }
  let reply: PopupResponse;
  try {
    const result = await broker.requestInteraction(req.type, req.config, {
      title: req.title,
      description: req.description,
      nodeId: req.nodeId,
      nodeTitle: req.nodeTitle,
      timing: req.timing,
      cancellable: req.cancellable,
      timeout: req.timeout,
      templateId: req.templateId,
    });
    Logger.info('HmiPopup', '交互已提交，回传结果:', result.submitted);
    reply = { requestId: req.id, submitted: result.submitted, result };
  } catch (e) {
    Logger.info('HmiPopup', '交互已取消');
    reply = { requestId: req.id, submitted: false, error: e instanceof Error ? e.message : String(e) };
  }
  try {
    await deps.emit(HMI_POPUP_RESPONSE, reply);
  } catch (e) {
    Logger.error('HmiPopup', '回传结果失败:', e);
  }
  if (!broker.isActive) await deps.hide().catch(() => {});
}

// Asks the user about each suspended call through the approval dialog it is given
// and hands the answer to the gateway.
import type { ModalDialog } from './approvals';
import type { SkillGateway } from './gateway';
import type { SuspendManager, SuspensionRecord } from './suspend';
import type { SkillLog, SkillResult } from './types';

const TAG = 'GatewaySuspendModal';
export const SUSPEND_TITLE = '安全检查';
export const SUSPEND_DEFAULT_TEXT = '即将执行的操作需要您授权同意。';

// Returns the unsubscribe operation. `onResumed` gets each resumed call's result.
export function attachSuspendPrompt(
  suspend: SuspendManager,
  gateway: Pick<SkillGateway, 'resume'>,
  dialog: ModalDialog,
  log: SkillLog,
  now: () => number = () => Date.now(),
  onResumed?: (record: SuspensionRecord, result: SkillResult) => void,
): () => void {
  return suspend.onSuspend((record) => {
    void (async () => {
      let allowed = false;
      try {
        allowed = await dialog.showModal(SUSPEND_TITLE, record.requireUserAction || SUSPEND_DEFAULT_TEXT, 'warning');
      } catch (e) {
        log.error(TAG, '审批对话框无法显示，按拒绝处理:', e);
      }
      try {
        const result = allowed ? await gateway.resume(record.token, 'approved', { approvedAt: now() }) : await gateway.resume(record.token, 'rejected');
        log.info(TAG, '审批结果: ' + record.actionId + ' → ' + result.status);
        onResumed?.(record, result);
      } catch (e) {
        log.error(TAG, '恢复挂起任务失败:', e);
      }
    })();
  });
}

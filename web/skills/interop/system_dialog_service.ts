// The system's own modal dialog, above every window whichever window asks.
import { wrapped, type InteropDeps } from './backend';

export class SystemDialogService {
  constructor(private readonly deps: InteropDeps) {}

  async showModal(title: string, message: string, level = 'info'): Promise<boolean> {
    const ok = await wrapped('无法弹出系统模态框: ', () => this.deps.invoke('cmd_show_system_modal', { title, message, level }));
    this.deps.log.debug('SystemDialogService', '用户反馈结果: ' + (ok ? '确定' : '取消'));
    return ok === true;
  }
}

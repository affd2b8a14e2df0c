// Starts a local application or opens a document with its program.
import { wrapped, type InteropDeps } from './backend';

export class AppControlService {
  constructor(private readonly deps: InteropDeps) {}

  async openApplication(path: string, args: string[] = []): Promise<{ success: true; message: string }> {
    if (!path || !path.trim()) throw new Error('应用程序路径不能为空');
    this.deps.log.debug('AppControlService', '启动应用: ' + path, args);
    const message = await wrapped('启动应用失败: ', () => this.deps.invoke('open_local_application', { path, args }));
    return { success: true, message: String(message) };
  }
}

// Local application nodes: the configured program, else the node's first application resource.
import type { AppControlService } from '../interop/app_control_service';

export interface NodeAsset {
  type?: string;
  name?: string;
  path?: string;
  content_path?: string;
  [key: string]: unknown;
}

export interface AppNodeInput {
  config?: { advancedConfig?: { appPath?: string; appArgs?: string } };
  assets?: NodeAsset[];
}

const APP_TYPES = new Set(['application', 'app', 'exe', 'lnk']);
// Windows programs and shortcuts, and their counterparts here: desktop entries and AppImages.
const APP_FILE = /\.(exe|lnk|desktop|appimage)$/i;

export function applicationAsset(assets: NodeAsset[] = []): string | null {
  const a = assets.find((x) => APP_TYPES.has(String(x.type ?? '').toLowerCase()) || APP_FILE.test(String(x.name ?? '')) || APP_FILE.test(String(x.path ?? '')));
  return a ? a.content_path || a.path || null : null;
}

export class AppHandler {
  constructor(private readonly apps: Pick<AppControlService, 'openApplication'>) {}

  async execute(input: AppNodeInput): Promise<{ type: 'local_app'; data: unknown; success: boolean; message: string }> {
    const adv = input.config?.advancedConfig ?? {};
    const path = adv.appPath?.trim() || applicationAsset(input.assets);
    if (!path) throw new Error('本地应用路径未配置，且未在节点资源中找到可执行应用。请在节点配置面板中设置应用路径，或添加 application 类型的资源。');
    const args = (adv.appArgs ?? '').split(' ').filter((a) => a !== '');
    const r = await this.apps.openApplication(path, args);
    return { type: 'local_app', data: r, success: r.success, message: r.message };
  }
}

// What the flow settings panel does beyond binding fields: the category list with the panel's own
// categories, creating, renaming and deleting one, the cloud-sync switch, the icon address and
// the pre-launched applications.
import { reactive } from 'vue';
import { EDITOR_CATEGORY } from '../../flow/data/assets';
import type { PreApp } from '../../flow/data/flow_config';
import type { FlowInput } from '../../flow/list_store';
import type { FlowEntry } from '../../flow/record';

export const SETTINGS_TOASTS = {
  categoryCreated: '分类创建成功',
  categoryDeleted: '分类已删除',
  syncPaused: '已暂停云端同步',
  needName: '请先填写工作流名称，再开启云端同步',
  needLogin: '请先登录账号，再开启云端同步',
  syncOn: '已开启云端实时同步',
} as const;

export interface SettingsFlow {
  activeFlowId: string | null;
  name: string;
  category: string;
  isCloudSync: boolean;
}

export interface SettingsFlows {
  categories: readonly string[];
  flows: readonly FlowEntry[];
  upsertFlow(flow: FlowInput): Promise<unknown>;
}

// The account as the cloud switch needs it.
export interface CloudAccount {
  hasStoredTokens(): Promise<boolean>;
  signedIn(): boolean;
  restoreAuth(): Promise<unknown>;
}

export interface SettingsDeps {
  flow: SettingsFlow;
  flows(): SettingsFlows;
  account: CloudAccount | null;
  toast(message: string, kind: 'success' | 'error'): void;
  log: { warn(...v: unknown[]): void; error(...v: unknown[]): void };
}

export function createFlowSettings(deps: SettingsDeps) {
  const { flow, toast } = deps;
  // Categories made in this panel since it was shown.
  const extra = reactive<string[]>([]);

  function categories(): string[] {
    const out = [...deps.flows().categories];
    for (const c of extra) if (!out.includes(c)) out.push(c);
    return out;
  }

  function create(name: string): void {
    const n = name.trim();
    if (!n) return;
    if (!categories().includes(n)) {
      extra.push(n);
      toast(SETTINGS_TOASTS.categoryCreated, 'success');
    }
    flow.category = n;
  }

  // False when the new name is blank or another entry's.
  function rename(from: string, to: string): boolean {
    const n = to.trim();
    if (!n || n === from) return false;
    if (categories().includes(n)) return false;
    const i = extra.indexOf(from);
    if (i >= 0) extra.splice(i, 1, n);
    else extra.push(n);
    if (flow.category === from) flow.category = n;
    return true;
  }

  // The open flow falls back to the editor's category, and so does every other flow of the user
  // in it (saved again one by one; one failing does not stop the others).
  async function remove(name: string): Promise<void> {
    if (name === EDITOR_CATEGORY) return;
    if (flow.category === name) flow.category = EDITOR_CATEGORY;
    const store = deps.flows();
    for (const f of store.flows.filter((x) => x.id !== flow.activeFlowId && (x.category ?? '').trim() === name)) {
      try {
        await store.upsertFlow({
          id: f.id,
          name: f.name,
          description: f.description,
          category: EDITOR_CATEGORY,
          icon: f.icon,
          canvas_data: f.canvas_data,
          flow_config: f.flow_config,
          cloud_sync_version: f.cloud_sync_version,
          cloud_content_hash: f.cloud_content_hash,
        });
      } catch (e) {
        deps.log.error(`[FlowConfig] 更新工作流 ${f.id} 的分类失败:`, e);
      }
    }
    const i = extra.indexOf(name);
    if (i >= 0) extra.splice(i, 1);
    toast(SETTINGS_TOASTS.categoryDeleted, 'success');
  }

  async function toggleCloudSync(): Promise<void> {
    if (flow.isCloudSync) {
      flow.isCloudSync = false;
      toast(SETTINGS_TOASTS.syncPaused, 'success');
      return;
    }
    if (!flow.name.trim()) return toast(SETTINGS_TOASTS.needName, 'error');
    const account = deps.account;
    if (!account || !(await account.hasStoredTokens())) return toast(SETTINGS_TOASTS.needLogin, 'error');
    if (!account.signedIn()) {
      try {
        await account.restoreAuth();
      } catch (e) {
        deps.log.warn('[FlowConfig] 恢复登录状态失败:', e);
      }
    }
    flow.isCloudSync = true;
    toast(SETTINGS_TOASTS.syncOn, 'success');
  }

  return { extra, categories, create, rename, remove, toggleCloudSync };
}

// A local picture's address carries the icon's version so that a new one is loaded; data URLs
// stay as they are.
export function versionedIcon(url: string, version: number): string {
  if (!url || url.startsWith('data:')) return url;
  return `${url}${url.includes('?') ? '&' : '?'}v=${version}`;
}

type AssetLike = { id: string; name?: string | null; metadata?: Record<string, unknown> };

// The icon a pre-launched application shows, by what it is.
export function preAppIcon(asset: AssetLike | undefined): string {
  const m = asset?.metadata ?? {};
  const sub = m.subType;
  if (sub === '人机交互' || sub === 'interactive_form') return 'ph:chat';
  if (sub === '脚本程序' || sub === '脚本') return 'ph:code-simple';
  if (m.source === 'AI_GEN') return 'ph:sparkle';
  return typeof m.icon === 'string' && m.icon ? m.icon : 'ph:app-window';
}

// A chosen application as a pre-launched entry.
export function preAppOf(r: Record<string, unknown>): PreApp {
  const text = (v: unknown) => (typeof v === 'string' && v ? v : '');
  return {
    id: String(r.id),
    name: text(r.title) || text(r.label) || text(r.name) || '未命名应用',
    icon: text(r.icon) || 'ph:app-window',
    color: text(r.color) || 'text-blue-500',
  };
}

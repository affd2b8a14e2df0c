// Starting a program a pre-check, pre-application or post action names. A program named by a
// flow that came from elsewhere (a shared package or a skill import) starts only after the user
// agreed once to that program with those arguments; the approval is kept.
import { errorText } from './errors';

export interface LaunchApprovals {
  has(key: string): boolean;
  add(key: string): void;
}

export interface LauncherDeps {
  // `open_local_application`: answers a status message.
  open(path: string, args: string[]): Promise<string>;
  // Asks the user whether the program may start; false when nobody can answer.
  confirm?(path: string, args: string[], name: string): Promise<boolean>;
  approvals?: LaunchApprovals;
}

export const isForeign = (meta: Record<string, unknown>) => meta.imported_from_share === true || meta.source === 'SKILL_IMPORT';

export function splitArgs(args: unknown): string[] {
  if (Array.isArray(args)) return args.map(String).filter((a) => a !== '');
  return typeof args === 'string' ? args.split(/\s+/).filter((a) => a !== '') : [];
}

export function memoryApprovals(): LaunchApprovals {
  const s = new Set<string>();
  return { has: (k) => s.has(k), add: (k) => void s.add(k) };
}

export class AppLauncher {
  private readonly approvals: LaunchApprovals;
  constructor(private readonly deps: LauncherDeps) {
    this.approvals = deps.approvals ?? memoryApprovals();
  }

  async launch(path: string, args: string[], meta: Record<string, unknown>, name: string): Promise<string> {
    if (!path.trim()) throw new Error('应用程序路径不能为空');
    if (isForeign(meta)) {
      const key = JSON.stringify([path, args]);
      if (!this.approvals.has(key)) {
        const ok = (await this.deps.confirm?.(path, args, name).catch(() => false)) ?? false;
        if (!ok) throw new Error('启动应用失败: 用户未允许启动导入工作流中的程序 ' + path);
        this.approvals.add(key);
      }
    }
    try {
      return await this.deps.open(path, args);
    } catch (e) {
      throw new Error('启动应用失败: ' + errorText(e));
    }
  }
}

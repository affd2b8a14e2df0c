// app.uninstall and app.deep_clean: the application is resolved to exactly one installed package
// first, the user confirms that package and the exact paths before anything is stopped or removed,
// and only processes of exactly its name are ended. Clean-up stays inside the home folder.
import type { ModalDialog } from '../approvals';
import { SkillCategory, UNATTENDED, errorMessage, type SkillContext, type BuiltinSkill } from '../types';
import type { SkillHost } from './host';
import { runOp, type OpRecord } from './fs_paths';

const TAG = 'AppRemove';

// Names no uninstall or clean-up may touch, lower-cased with ".exe" removed.
export const PROTECTED_NAMES = new Set([
  'explorer', 'svchost', 'winlogon', 'csrss', 'lsass', 'services', 'system', 'smss', 'wininit', 'taskmgr', 'dwm', 'conhost',
  'orbitane', 'orbitane.exe', 'webview2', 'webkit2gtk', 'webkitwebprocess', 'webkitnetworkprocess',
  'systemd', 'init', 'kthreadd', 'dbus', 'dbus-daemon', 'dbus-broker', 'xorg', 'xwayland', 'gnome-shell', 'plasmashell',
  'kwin_x11', 'kwin_wayland', 'mutter', 'gdm', 'gdm3', 'sddm', 'lightdm', 'polkitd', 'pkexec', 'sudo', 'apt', 'apt-get',
  'dpkg', 'bash', 'sh', 'dash', 'login', 'pipewire', 'pulseaudio', 'nautilus', 'dolphin', 'thunar', 'nemo', 'pcmanfm',
]);

// Process names a pick reports that stand for the desktop, not for the picked application.
const HOST_PROCESSES = new Set(['explorer.exe', 'svchost.exe', 'dllhost.exe', 'rundll32.exe', 'nautilus', 'dolphin', 'thunar', 'nemo', 'pcmanfm']);

export function isProtected(name: string): boolean {
  return PROTECTED_NAMES.has(name.trim().toLowerCase().replace(/\.exe$/, ''));
}

// The folders of a home below which nothing may be removed as an install folder: the home itself
// and its top-level places (a whole ~/.config or ~/Documents is never an application's).
export function protectedInstallPath(path: string, home: string): boolean {
  const p = path.trim().replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
  if (/^c:\/(windows|program files\/windows|users\/default)(\/|$)/.test(p)) return true;
  const h = home.replace(/\/+$/, '');
  const real = path.trim().replace(/\/+$/, '');
  if (!real.startsWith(h + '/')) return true;
  const below = real.slice(h.length + 1).split('/').filter((s) => s !== '');
  if (below.some((s) => s === '..' || s === '.')) return true;
  return below.length < 2 && !/\.appimage$/i.test(real);
}

interface Candidate {
  name: string;
  id: string;
  file: string;
  kind: string;
  package: string;
  version: string;
}

interface Step {
  step: string;
  status?: string;
  [key: string]: unknown;
}

const nonEmpty = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);

function processNameOf(p: Record<string, unknown>, c: SkillContext, appName: string): string {
  const given = nonEmpty(p.processName);
  if (given) return given;
  const data = (c.contextData && typeof c.contextData === 'object' ? c.contextData : {}) as Record<string, unknown>;
  const shortcut = nonEmpty(data.shortcut_path);
  if (shortcut) return shortcut.replace(/\\/g, '/').split('/').pop()!.replace(/\.(lnk|desktop)$/i, '');
  const process = nonEmpty(data.process_name);
  if (process && !HOST_PROCESSES.has(process.toLowerCase())) return process;
  return appName;
}

const list = (items: string[], max = 8) => items.slice(0, max).map((s) => '  • ' + s).join('\n') + (items.length > max ? '\n  …等共 ' + items.length + ' 项' : '');

export interface AppRemoveDeps {
  dialog: ModalDialog;
  sleep: (ms: number) => Promise<void>;
  home: () => Promise<string>;
}

export function appRemoveSkills(host: SkillHost, deps: AppRemoveDeps): BuiltinSkill[] {
  const lookup = async (name: string) => (await runOp(host, 'app_lookup', { name })) as OpRecord & { candidates: Candidate[] };

  // Resolves the name (then the process name) to one package: found, or a failure text.
  const resolve = async (appName: string, processName: string, steps: Step[]): Promise<Candidate | string> => {
    try {
      let r = await lookup(appName);
      if (r.status === 'not_found' && processName.toLowerCase() !== appName.toLowerCase()) r = await lookup(processName);
      if (r.status === 'found') {
        const c = r.candidates[0];
        steps.push({ step: '查找已安装应用', status: 'found', displayName: c.name, version: c.version, package: c.package, kind: c.kind });
        return c;
      }
      steps.push({ step: '查找已安装应用', status: r.status === 'ambiguous' ? 'ambiguous' : 'not_found', candidates: r.candidates });
      if (r.status === 'ambiguous') return String(r.message);
      return '未找到 "' + appName + '" 的卸载信息。该软件可能是绿色软件，请使用 app.deep_clean 手动删除其文件夹。';
    } catch (e) {
      steps.push({ step: '查找已安装应用', status: 'error', error: errorMessage(e) });
      return '查找应用失败: ' + errorMessage(e);
    }
  };

  // Ends the processes named exactly `name`; the count ended.
  const killExact = async (name: string): Promise<number> => {
    const r = await runOp(host, 'kill_by_name', { names: [name.replace(/\.exe$/i, '')] });
    return Array.isArray(r.killed) ? r.killed.length : 0;
  };

  const confirm = async (c: SkillContext, title: string, lines: string[]) => {
    // An unattended run was let through by the flow's own permission; nobody is there to ask.
    if (c[UNATTENDED] === true) return true;
    return deps.dialog.showModal(title, lines.join('\n\n') + '\n\n确定要继续吗？', 'warning');
  };

  const base = { category: SkillCategory.SYSTEM_CONTROL, safetyLevel: 'dangerous' as const, priority: 10 };

  return [
    {
      ...base,
      name: 'app.uninstall',
      _timeoutMs: 120_000,
      description: '卸载已安装的应用（appName 为应用名称）。先确认要卸载的具体软件包，再结束其进程并卸载。危险操作。',
      tags: ['卸载', '删除软件', 'uninstall'],
      examples: [{ userSays: '卸载 QQ音乐', params: { appName: 'QQ音乐' } }],
      parameters: {
        type: 'object',
        properties: {
          appName: { type: 'string', description: '应用名称' },
          processName: { type: 'string', description: '进程名称' },
          force: { type: 'boolean', description: '卸载前结束其进程（默认 true）' },
        },
        required: ['appName'],
      },
      handler: async (p, c) => {
        const appName = String(p.appName).trim();
        const processName = processNameOf(p, c, appName);
        const steps: Step[] = [];
        const report = (status: string, message: string, removedApp: unknown = null) => ({ appName, processName, steps, status, message, removedApp });
        if (isProtected(appName) || isProtected(processName)) {
          throw new Error('拒绝卸载：「' + appName + '」是系统关键组件，无法通过此技能卸载。');
        }
        const found = await resolve(appName, processName, steps);
        if (typeof found === 'string') return report('failed', found);
        const plan = await runOp(host, 'app_remove', { kind: found.kind, package: found.package, dryRun: true });
        if (plan.status !== 'planned') {
          steps.push({ step: '执行卸载', status: String(plan.status), output: plan.output });
          return report(plan.status === 'refused' ? 'refused' : 'failed', String(plan.message));
        }
        const removes = (plan.removes as string[] | undefined) ?? [found.package];
        if (!(await confirm(c, '⚠️ 确认卸载', ['即将卸载「' + found.name + '」（' + found.kind + ': ' + found.package + (found.version ? ' ' + found.version : '') + '）', '将移除：\n' + list(removes)]))) {
          steps.push({ step: '执行卸载', status: 'cancelled' });
          return report('cancelled', '用户取消了卸载「' + found.name + '」。');
        }
        if (p.force !== false) {
          const killed = await killExact(processName).catch(() => 0);
          if (killed > 0) {
            steps.push({ step: '终止进程', status: 'done', processName, killedCount: killed });
            await deps.sleep(1_500);
          } else {
            steps.push({ step: '终止进程', status: 'skipped', processName, note: '进程未在运行' });
          }
        }
        let done: OpRecord;
        try {
          done = await runOp(host, 'app_remove', { kind: found.kind, package: found.package });
        } catch (e) {
          steps.push({ step: '执行卸载', status: 'failed', error: errorMessage(e) });
          return report('failed', '卸载程序执行失败: ' + errorMessage(e) + '。如权限不足，请以管理员身份重试。');
        }
        steps.push({ step: '执行卸载', status: done.status === 'removed' ? 'success' : String(done.status), command: done.command, output: done.output });
        if (done.status === 'cancelled') return report('cancelled', String(done.message));
        if (done.status !== 'removed') return report('failed', '卸载程序执行失败: ' + String(done.message) + '。如权限不足，请以管理员身份重试。');
        const again = await lookup(found.name).catch(() => null);
        const still = !!again?.candidates?.some((x) => x.kind === found.kind && x.package === found.package);
        steps.push({ step: '验证卸载', status: still ? 'partial' : 'success', stillInRegistry: still });
        if (still) return report('partial', '卸载程序已运行，但「' + found.name + '」可能仍有残留。如需深度清理，请输入"深度清理"，我将为您执行！');
        return report(
          'success',
          '「' + found.name + '」已成功卸载。如需深度清理残留文件和注册表，请输入"深度清理"。',
          { name: found.name, version: found.version, publisher: '', package: found.package },
        );
      },
    },
    {
      ...base,
      name: 'app.deep_clean',
      _timeoutMs: 180_000,
      description: '深度清理应用：结束其进程、卸载软件包，并删除主文件夹中与其标识完全相同的启动器、自启动项与（可选）用户数据。危险操作。',
      tags: ['深度清理', '彻底删除', '残留', 'clean'],
      parameters: {
        type: 'object',
        properties: {
          appName: { type: 'string', description: '应用名称' },
          processName: { type: 'string', description: '进程名称' },
          installPath: { type: 'string', description: '安装目录（须在主文件夹内）' },
          cleanAppData: { type: 'boolean', description: '同时删除用户数据（默认 false）' },
          cleanStartup: { type: 'boolean', description: '删除自启动项（默认 true）' },
        },
        required: ['appName'],
      },
      handler: async (p, c) => {
        const appName = String(p.appName).trim();
        const processName = processNameOf(p, c, appName);
        if (isProtected(appName) || isProtected(processName)) {
          throw new Error('拒绝清理：「' + appName + '」是系统关键组件，无法通过此技能删除。');
        }
        const installPath = nonEmpty(p.installPath);
        const home = await deps.home();
        if (installPath && protectedInstallPath(installPath, home)) {
          throw new Error('拒绝删除：路径 "' + installPath + '" 位于系统保护目录下，操作终止。');
        }
        const steps: Step[] = [];
        const errors: { step: string; error: string; path?: string }[] = [];
        const cleanedPaths: string[] = [];

        // What would go: the one package the name means, and the entries of its exact ids.
        const found = await resolve(appName, processName, steps);
        const candidate = typeof found === 'string' ? null : found;
        let plan: OpRecord | null = null;
        if (candidate) {
          plan = await runOp(host, 'app_remove', { kind: candidate.kind, package: candidate.package, dryRun: true }).catch((e) => ({ status: 'failed', message: errorMessage(e) }));
        } else if (!/未找到/.test(found as string)) {
          errors.push({ step: '查找已安装应用', error: found as string });
        }
        const ids = [...new Set([candidate?.id, candidate?.kind === 'flatpak' || candidate?.kind === 'snap' || candidate?.kind === 'dpkg' ? candidate.package : undefined, processName.replace(/\.exe$/i, '')].filter((x): x is string => !!x && !x.includes('/')))];
        const cleanArgs = { ids, cleanAppData: p.cleanAppData === true, cleanStartup: p.cleanStartup !== false };
        const preview = await runOp(host, 'deep_clean', { ...cleanArgs, dryRun: true });
        const paths = [...((preview.cleanedPaths as string[] | undefined) ?? []), ...(installPath ? [installPath] : [])];
        const lines = ['即将深度清理「' + appName + '」'];
        if (plan?.status === 'planned') lines.push('卸载软件包：' + candidate!.kind + ': ' + candidate!.package);
        lines.push(paths.length ? '删除：\n' + list(paths) : '主文件夹中没有与其标识相同的残留文件。');
        if (!(await confirm(c, '⚠️ 确认深度清理', lines))) {
          return { appName, processName, steps, cleanedPaths, cleanedRegistryKeys: [], errors, status: 'cancelled', message: '用户取消了对「' + appName + '」的深度清理。' };
        }

        for (const round of [1, 2]) {
          const killedCount = await killExact(processName).catch((e) => {
            errors.push({ step: '强制终止进程', error: errorMessage(e) });
            return 0;
          });
          steps.push({ step: '强制终止进程（第' + round + '次）', killedCount });
          await deps.sleep(round === 1 ? 2_000 : 1_000);
        }

        if (plan?.status === 'planned') {
          try {
            const done = await runOp(host, 'app_remove', { kind: candidate!.kind, package: candidate!.package });
            steps.push({ step: '标准卸载', status: done.status === 'removed' ? 'attempted' : 'failed', output: done.output, ...(done.status === 'removed' ? {} : { note: '继续深度清理' }) });
            await deps.sleep(2_000);
          } catch (e) {
            steps.push({ step: '标准卸载', status: 'failed', note: '继续深度清理', error: errorMessage(e) });
          }
        } else if (plan) {
          steps.push({ step: '标准卸载', status: 'skipped', note: String(plan.message) });
        }

        if (installPath) {
          try {
            await host.invoke('fs_crud_delete', { path: installPath });
            cleanedPaths.push(installPath);
          } catch (e) {
            errors.push({ step: '删除安装目录', error: errorMessage(e), path: installPath });
          }
        }
        try {
          const r = await runOp(host, 'deep_clean', cleanArgs);
          cleanedPaths.push(...((r.cleanedPaths as string[] | undefined) ?? []));
          for (const e of (r.errors as { path: string; error: string }[] | undefined) ?? []) errors.push({ step: '清理残留文件', error: e.error, path: e.path });
          steps.push({ step: '清理残留文件', status: String(r.status), count: ((r.cleanedPaths as unknown[]) ?? []).length });
        } catch (e) {
          errors.push({ step: '清理残留文件', error: errorMessage(e) });
        }
        // This desktop keeps no registry: settings live in the folders cleaned above.
        steps.push({ step: '清理注册表', status: 'skipped' });

        const status = errors.length && !cleanedPaths.length ? 'failed' : errors.length ? 'partial' : 'success';
        const message =
          status === 'success'
            ? '「' + appName + '」深度清理完成：删除了 ' + cleanedPaths.length + ' 个目录、0 个注册表键。'
            : status === 'partial'
              ? '「' + appName + '」部分清理完成（' + errors.length + ' 个错误）。文件可能被锁定，重启后再试。'
              : '「' + appName + '」清理失败，请检查权限或应用是否仍在运行。';
        host.log.info(TAG, message);
        return { appName, processName, steps, cleanedPaths, cleanedRegistryKeys: [], errors, status, message };
      },
    },
  ];
}

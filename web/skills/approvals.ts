// Confirmation of dangerous skills through the dialog the page is given (its own approval dialog),
// the system dialog where none is. A confirmation made ahead of a call (the plan executor's) leaves a
// single-use approval for that skill and payload, so the gateway does not ask again.
import type { PageClock } from '../shell/windows/host';
import type { SkillName } from './catalogue';
import type { SkillLog, SkillPayload } from './types';

const TAG = 'Gateway';
export const CONFIRM_TITLE = '⚠️ 操作确认';
// An approval not used within this time is dropped: it was meant for a call that is about to be made.
export const APPROVAL_TTL_MS = 60_000;

export interface ModalDialog {
  showModal(title: string, message: string, level?: string): Promise<boolean>;
}

function text(v: unknown): string {
  return v === undefined || v === null ? '' : String(v);
}

// The question the user is asked before the dangerous skill `skill` runs with `p`.
export function buildDangerousSkillConfirmMessage(skill: string, p: SkillPayload): string {
  const or = (v: unknown, fallback: string) => text(v) || fallback;
  // Typed as a skill name so that a misspelled case fails the type check.
  switch (skill as SkillName) {
    case 'app.uninstall':
      return '即将卸载应用「' + or(p.appName, '未知应用') + '」，此操作不可逆，确定要继续吗？';
    case 'app.deep_clean': {
      const extras: string[] = [];
      if (p.cleanAppData === true) extras.push('清理用户数据');
      if (p.cleanStartup !== false) extras.push('清理启动项');
      return (
        '即将对「' + or(p.appName, '未知应用') + '」执行深度清理（终止进程 + 卸载 + 删目录 + 清注册表）' + (extras.length ? '（附加：' + extras.join('、') + '）' : '') + '，此操作不可逆，确定要继续吗？'
      );
    }
    case 'sys.kill_app':
      return '即将强制终止进程「' + or(p.name, or(p.pid, '未知进程')) + '」，未保存的数据可能丢失，确定要继续吗？';
    case 'fs.delete':
      return '即将删除「' + or(p.path, '未知路径') + '」，此操作不可逆，确定要继续吗？';
    case 'fs.batch_delete': {
      if (Array.isArray(p.files) && p.files.length > 0) {
        const files = p.files.map(text);
        const lines = files.slice(0, 3).map((f) => '  • ' + f);
        if (files.length > 3) lines.push('  …等共 ' + files.length + ' 个文件');
        return '即将批量删除以下文件（不可逆）：\n' + lines.join('\n') + '\n\n确定要继续吗？';
      }
      return '即将删除「' + or(p.sourceDir, '未知目录') + '」中匹配「' + or(p.pattern, '*') + '」的所有文件，此操作不可逆，确定要继续吗？';
    }
    case 'script.run_powershell': {
      // The script itself is what is confirmed, not only the skill's name.
      const script = text(p.script);
      if (!script.trim()) return '即将执行可能不可逆的操作「' + skill + '」，确定要继续吗？';
      const shown = script.length > 1500 ? script.slice(0, 1500) + '\n…（共 ' + script.length + ' 字符）' : script;
      return '即将执行以下 PowerShell 脚本（' + or(p.description, '自定义脚本') + '），确定要继续吗？\n\n' + shown;
    }
    default:
      return '即将执行可能不可逆的操作「' + skill + '」，确定要继续吗？';
  }
}

// The payload as one text, keys sorted at every level; null when it cannot be written (a cycle):
// such a payload is never approved ahead.
export function payloadKey(payload: SkillPayload): string | null {
  try {
    return JSON.stringify(payload, (_k, v) =>
      v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Record<string, unknown>)[k]])) : v,
    );
  } catch {
    return null;
  }
}

export class DangerApprovals {
  private readonly granted = new Map<string, number[]>();

  constructor(
    private readonly dialog: ModalDialog,
    private readonly clock: PageClock,
    private readonly log: SkillLog,
  ) {}

  // Asks the user; true when they allowed it. A dialog that cannot be shown counts as a refusal.
  async ask(skill: string, payload: SkillPayload, message = buildDangerousSkillConfirmMessage(skill, payload)): Promise<boolean> {
    this.log.warn(TAG, '⚠️ 危险操作拦截: ' + skill + '，等待用户确认...');
    try {
      return await this.dialog.showModal(CONFIRM_TITLE, message, 'warning');
    } catch (e) {
      this.log.error(TAG, '危险操作确认框无法显示，按拒绝处理:', e);
      return false;
    }
  }

  // Asks ahead of a call and, when allowed, leaves one approval that the call will use.
  async confirm(skill: string, payload: SkillPayload, message?: string): Promise<boolean> {
    const ok = await this.ask(skill, payload, message);
    if (ok) this.grant(skill, payload);
    return ok;
  }

  grant(skill: string, payload: SkillPayload): void {
    const k = payloadKey(payload);
    if (k === null) return;
    const key = skill + '\u0000' + k;
    const list = this.granted.get(key) ?? [];
    list.push(this.clock.now());
    this.granted.set(key, list);
  }

  // Uses up one approval of this skill and payload; false when there is none.
  consume(skill: string, payload: SkillPayload): boolean {
    const k = payloadKey(payload);
    if (k === null) return false;
    const key = skill + '\u0000' + k;
    const now = this.clock.now();
    const list = (this.granted.get(key) ?? []).filter((t) => now - t < APPROVAL_TTL_MS);
    const ok = list.length > 0;
    if (ok) list.shift();
    if (list.length) this.granted.set(key, list);
    else this.granted.delete(key);
    return ok;
  }
}

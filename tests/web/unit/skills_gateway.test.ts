// The skill registry, the gateway with its approvals and suspensions, and the skill node, over a
// clock the test moves forward and a dialog it answers.
import { beforeEach, describe, expect, it } from 'vitest';
import { DangerApprovals, buildDangerousSkillConfirmMessage } from '../../../web/skills/approvals';
import { SKILL_ORDER, type SkillName, type SkillTable } from '../../../web/skills/catalogue';
import { fileSkills } from '../../../web/skills/families/fs';
import { utilitySkills } from '../../../web/skills/families/sys_echo';
import { SkillGateway } from '../../../web/skills/gateway';
import { createSkillInit } from '../../../web/skills/init';
import type { Invoke } from '../../../web/skills/interop/backend';
import { SkillRegistry } from '../../../web/skills/registry';
import { SkillNodeHandler } from '../../../web/skills/skill_node';
import { SuspendException, SuspendManager } from '../../../web/skills/suspend';
import { attachSuspendPrompt } from '../../../web/skills/suspend_prompt';
import { TRICK_TABLE } from '../../../web/skills/tricks';
import type { SafetyLevel, SkillDefinition, SkillHandler, SkillRun } from '../../../web/skills/types';
import { ManualClock, RecordingLog, settle } from './support/memory_desktop';

let clock: ManualClock;
let log: RecordingLog;
let dialog: { asked: { title: string; message: string; level?: string }[]; answer: boolean | Error };
let registry: SkillRegistry;
let suspend: SuspendManager;
let approvals: DangerApprovals;
let gateway: SkillGateway;

function skill(name: string, handler: SkillHandler, more: Partial<SkillDefinition> = {}): SkillDefinition {
  return { name, description: 'does ' + name, category: 'utility', safetyLevel: 'safe', parameters: { type: 'object', properties: {} }, handler, ...more };
}

// A handler that waits until the test lets it go.
function held() {
  let release!: (v: unknown) => void;
  const started: SkillRun[] = [];
  const handler: SkillHandler = (_p, _c, run) => {
    started.push(run);
    return new Promise((r) => (release = r));
  };
  return { handler, started, release: (v: unknown = 'done') => release(v) };
}

beforeEach(() => {
  clock = new ManualClock();
  log = new RecordingLog();
  dialog = { asked: [], answer: false };
  const modal = {
    showModal: async (title: string, message: string, level?: string) => {
      dialog.asked.push({ title, message, level });
      if (dialog.answer instanceof Error) throw dialog.answer;
      return dialog.answer;
    },
  };
  registry = new SkillRegistry(log);
  suspend = new SuspendManager(clock, log);
  approvals = new DangerApprovals(modal, clock, log);
  gateway = new SkillGateway({ registry, suspend, approvals, initSkills: () => {}, clock, log });
});

describe('skill registry and initSkills', () => {
  // One stand-in per skill of the catalogue, the dangerous ones marked.
  const DANGEROUS = new Set(['fs.delete', 'fs.batch_delete', 'script.run_powershell', 'sys.kill_app', 'app.uninstall', 'app.deep_clean']);
  const everySkill = () => [...SKILL_ORDER].reverse().map((n) => skill(n, () => n, { safetyLevel: (DANGEROUS.has(n) ? 'dangerous' : 'safe') as SafetyLevel }));

  it('registers every skill once, in the fixed order, with its keywords', () => {
    expect(SKILL_ORDER.length).toBe(89);
    expect(new Set(SKILL_ORDER).size).toBe(89);
    const init = createSkillInit({ registry, log, skills: everySkill });
    init.initSkills();
    init.initSkills();
    init.ensureSkillsInitialized('test');
    expect(registry.getAll().map((s) => s.name)).toEqual(SKILL_ORDER);
    expect(log.lines.filter((l) => l.text.includes('初始化完成'))).toHaveLength(1);
    expect(log.has('info', '初始化完成，共注册 89 个技能')).toBe(true);
    expect(log.has('info', 'Trick 关键词注入完成: 86 个技能已配置, 0 个跳过, 共 500 个关键词')).toBe(true);
    expect(registry.get('fs.read')!.trick).toEqual(TRICK_TABLE['fs.read']);
    expect(registry.get('app.generate_html')!.trick).toBeUndefined();
    const summary = registry.getChatSummary();
    // Grouped by prefix in order of first appearance: every sys.* skill under the first heading.
    expect(summary.startsWith('### 系统控制\n- sys.echo: does sys.echo\n- sys.process_list: does sys.process_list\n')).toBe(true);
    expect(summary.split('\n\n')[1].startsWith('### 屏幕与视觉\n- screen.capture: ')).toBe(true);
    expect(summary.split('\n').filter((l) => l.startsWith('- '))).toHaveLength(89);
    // Prefixes without a title keep their own name; the groups follow first appearance.
    expect(summary).toContain('### debug\n- debug.show_coordinates');
    expect(summary).toContain('### agent\n- agent.analyze_resource');
  });

  it('refuses a misspelled skill name in the type check', () => {
    // These lines compile only because the names are wrong: the type check runs over the tests.
    // @ts-expect-error: not a skill of the catalogue
    const name: SkillName = 'fs.reed';
    // @ts-expect-error: a table keyed by skill names takes no other key
    const table: SkillTable<string> = { 'fs.reed': '读取文件' };
    const right: SkillTable<string> = { 'fs.read': '读取文件' };
    expect([name, table, right]).toHaveLength(3);
  });

  it('registers what the families have so far, passing over the rest', () => {
    const BATCH = new Set(['fs.batch_delete', 'fs.batch_move', 'fs.batch_rename', 'fs.organize', 'fs.compress', 'fs.decompress', 'fs.list_archive', 'fs.watch_dir', 'fs.folder_summary', 'fs.create_shortcut']);
    const invoke = (async () => true) as unknown as Invoke;
    const init = createSkillInit({ registry, log, skills: () => [...fileSkills({ invoke, log }), ...utilitySkills()] });
    expect(registry.get('sys.echo')).toBeUndefined();
    expect(log.has('warn', "查找技能 'sys.echo' 时 SkillRegistry 尚未初始化")).toBe(true);
    init.initSkills();
    expect(registry.getAll().map((s) => s.name)).toEqual(['sys.echo', ...SKILL_ORDER.filter((n) => n.startsWith('fs.') && !BATCH.has(n))]);
    expect(log.has('warn', '技能 "fs.organize" 未在 SkillRegistry 中找到，跳过 trick 注入')).toBe(true);
    expect(log.has('info', 'Trick 关键词注入完成: 12 个技能已配置, 74 个跳过, 共 500 个关键词')).toBe(true);
  });

  it('replaces a skill registered again and rebuilds the summary', () => {
    registry.register(skill('x', () => 1));
    expect(registry.getChatSummary()).toBe('### other\n- x: does x');
    registry.register(skill('x', () => 2, { description: 'new' }));
    expect(registry.getChatSummary()).toBe('### other\n- x: new');
    expect(registry.getAll()).toHaveLength(1);
  });
});

describe('gateway', () => {
  it('runs at most five at once, refusing the sixth at once', async () => {
    const slow = held();
    registry.register(skill('slow', slow.handler));
    registry.register(skill('quick', () => 'ok'));
    const five = Array.from({ length: 5 }, () => gateway.invoke({ actionId: 'slow', payload: {} }));
    const sixth = await gateway.invoke({ actionId: 'quick', payload: {} });
    expect(sixth).toEqual({ status: 'failed', error: { code: 'CONCURRENCY_LIMIT', message: '系统繁忙，当前已有 5 个技能在执行，请稍后重试。' }, elapsedMs: 0 });
    await settle();
    expect(slow.started).toHaveLength(5);
    slow.release('first');
    await five[4];
    expect((await gateway.invoke({ actionId: 'quick', payload: {} })).status).toBe('success');
  });

  it('refuses missing required parameters and payloads that are not objects', async () => {
    let ran = 0;
    registry.register(skill('need', () => ++ran, { parameters: { type: 'object', properties: {}, required: ['a', 'b'] } }));
    const cases: [unknown, string | null][] = [
      [{ a: 'x', b: 1 }, null],
      [{ a: 0, b: false }, null],
      [{ a: 'x' }, 'b'],
      [{ a: '  \t', b: [] }, 'a, b'],
      [{ a: null, b: ['x'] }, 'a'],
      [null, 'a, b'],
    ];
    for (const [payload, missing] of cases) {
      const r = await gateway.invoke({ actionId: 'need', payload: payload as Record<string, unknown> });
      if (missing === null) expect(r.status, JSON.stringify(payload)).toBe('success');
      else expect(r.error, JSON.stringify(payload)).toEqual({ code: 'INVALID_PAYLOAD', message: '技能 need 缺少必填参数：' + missing, aiHint: 'Provide required parameter(s): ' + missing + '.' });
    }
    for (const bad of [[1, 2], 'a=1', 42]) {
      const r = await gateway.invoke({ actionId: 'need', payload: bad as unknown as Record<string, unknown> });
      expect(r.error?.code).toBe('INVALID_PAYLOAD');
      expect(r.error?.message).toBe('技能 need 的参数必须是 JSON 对象');
    }
    expect(ran).toBe(2);
    expect(gateway.activeCount).toBe(0);
  });

  it('repairs invented names and refuses unknown ones', async () => {
    registry.register(skill('sys.process_check', () => 'checked'));
    registry.register(skill('app.open', () => 'opened'));
    registry.markInitialized();
    expect(gateway.resolveSkillAlias('sys.check_process')).toBe('sys.process_check');
    expect(gateway.resolveSkillAlias('App.Launch_Program')).toBe('app.open');
    expect(gateway.resolveSkillAlias('sys.terminate_process')).toBe('sys.kill_app');
    expect(gateway.resolveSkillAlias('sys.get_all_windows')).toBe('sys.get_all_windows');
    expect(gateway.resolveDynamicActionId('sys.process_check')).toBe('sys.process_check');
    expect(log.has('info', "AI 幻觉名称纠错(别名): 'sys.check_process' → 'sys.process_check'")).toBe(true);
    expect((await gateway.callDynamic('sys.check_process', {})).data).toBe('checked');
    expect((await gateway.callDynamic('app.start_editor', {})).data).toBe('opened');
    const none = await gateway.callDynamic('sys.get_all_windows', {});
    expect(none).toEqual({
      status: 'failed',
      error: {
        code: 'SKILL_NOT_FOUND',
        message: "技能 'sys.get_all_windows' 未注册。可能是 actionId 拼写错误，或该技能尚未在 initSkills() 中注册。",
        aiHint: "The skill 'sys.get_all_windows' does not exist. Check available skills and use a valid actionId.",
      },
      elapsedMs: 0,
    });
    // A name of 10 KB is refused like any other, and cut where it is shown.
    const long = 'sys.' + 'x'.repeat(10_240);
    const viaDynamic = await gateway.callDynamic(long, {});
    expect(viaDynamic.error?.code).toBe('SKILL_NOT_FOUND');
    expect(viaDynamic.error!.message.length).toBeLessThan(300);
    const viaInvoke = await gateway.invoke({ actionId: long, payload: {} });
    expect(viaInvoke.error?.code).toBe('EXECUTION_ERROR');
    expect(viaInvoke.error!.message.length).toBeLessThan(300);
    expect(log.lines.every((l) => l.text.length < 1000)).toBe(true);
  });

  it('fills an empty registry again before a dynamic call', async () => {
    const refill = new SkillGateway({ registry, suspend, approvals, clock, log, initSkills: () => registry.register(skill('sys.echo', (p) => p.content)) });
    expect((await refill.callDynamic('sys.echo', { content: 'hi' })).data).toBe('hi');
    expect(log.has('warn', 'SkillRegistry 为空（可能是 HMR 导致），尝试自动重新初始化...')).toBe(true);
    expect(log.has('info', 'SkillRegistry 自动恢复成功，当前共 1 个技能')).toBe(true);
  });

  it('times out a handler that never returns, and keeps its place until it has stopped', async () => {
    const stubborn = held();
    registry.register(skill('stubborn', stubborn.handler, { _timeoutMs: 2_000 }));
    let stopped = 0;
    registry.register(
      skill('polite', (_p, _c, run) => new Promise((_r, reject) => run.signal.addEventListener('abort', () => (stopped++, reject(run.signal.reason))))),
    );
    const a = gateway.invoke({ actionId: 'stubborn', payload: {} });
    const b = gateway.invoke({ actionId: 'polite', payload: {}, timeoutMs: 500 });
    await clock.advance(500);
    const rb = await b;
    expect(rb.error).toEqual({ code: 'TIMEOUT', message: '技能 polite 执行超时（500ms）。可能原因：网络请求挂起或 handler 内部死循环。' });
    expect(rb.elapsedMs).toBe(500);
    expect(stopped).toBe(1);
    await settle();
    expect(gateway.activeCount).toBe(1);
    await clock.advance(1_500);
    const ra = await a;
    expect(ra.error?.code).toBe('TIMEOUT');
    expect(ra.error?.message).toContain('（2000ms）');
    expect(stubborn.started[0].signal.aborted).toBe(true);
    // It ignored its signal: the place is still taken until it ends; its late result is dropped.
    expect(gateway.activeCount).toBe(1);
    stubborn.release('late');
    await settle();
    expect(gateway.activeCount).toBe(0);
    // Without limits of its own a skill has 30 s.
    registry.register(skill('default', () => new Promise(() => {})));
    const c = gateway.invoke({ actionId: 'default', payload: {} });
    await clock.advance(29_999);
    await clock.advance(1);
    expect((await c).error?.message).toContain('（30000ms）');
  });

  it('turns results that are not JSON and thrown errors into failures', async () => {
    registry.register(
      skill('cyclic', () => {
        const o: Record<string, unknown> = { a: 1 };
        o.self = o;
        return o;
      }),
    );
    registry.register(
      skill('throws', () => {
        throw new Error('boom');
      }),
    );
    registry.register(skill('says_timeout', async () => Promise.reject(new Error('下载执行超时了'))));
    const cyclic = await gateway.invoke({ actionId: 'cyclic', payload: {} });
    expect(cyclic.error?.code).toBe('EXECUTION_ERROR');
    expect(cyclic.error?.message).toMatch(/^技能 cyclic 的返回值无法序列化为 JSON: /);
    expect((await gateway.invoke({ actionId: 'throws', payload: {} })).error).toEqual({ code: 'EXECUTION_ERROR', message: 'boom' });
    expect((await gateway.invoke({ actionId: 'says_timeout', payload: {} })).error?.code).toBe('TIMEOUT');
    await expect(gateway.call('throws', {})).rejects.toThrow('[Gateway] 技能 throws 执行失败: boom');
  });

  it('parks a suspended call for 30 minutes and resumes it on approval', async () => {
    const seen: Record<string, unknown>[] = [];
    registry.register(
      skill('ask', (p, ctx) => {
        seen.push(ctx);
        if (!ctx._resumed) throw new SuspendException('要继续吗？');
        return 'done ' + String(p.x);
      }, { parameters: { type: 'object', properties: {}, required: ['x'] } }),
    );
    const listened: string[] = [];
    suspend.onSuspend((r) => listened.push(r.actionId));
    const r = await gateway.invoke({ actionId: 'ask', payload: { x: 1 }, context: { flowId: 'f' } });
    expect(r.status).toBe('suspended');
    expect(r.error).toEqual({ code: 'USER_ACTION_REQUIRED', message: '要继续吗？' });
    expect(listened).toEqual(['ask']);
    await expect(gateway.call('ask', { x: 1 })).rejects.toThrow('[Gateway] 操作被挂起，需要用户审批: 要继续吗？');
    const resumed = await gateway.resume(r.suspendToken!, 'approved', { approvedAt: 5 });
    expect(resumed).toMatchObject({ status: 'success', data: 'done 1' });
    expect(seen[2]).toEqual({ flowId: 'f', _resumed: true, _resumeData: { approvedAt: 5 } });
    expect((await gateway.resume(r.suspendToken!, 'approved')).error).toEqual({ code: 'RESUME_ERROR', message: '无效或已过期的挂起 Token: ' + r.suspendToken });

    // Approved after 31 minutes: expired, and gone afterwards.
    const late = await gateway.invoke({ actionId: 'ask', payload: { x: 2 } });
    await clock.advance(31 * 60_000);
    expect((await gateway.resume(late.suspendToken!, 'approved')).error).toEqual({ code: 'RESUME_ERROR', message: '挂起状态已过期（超过 30 分钟）: ask' });
    expect(suspend.getSuspendState(late.suspendToken!)).toBeUndefined();
    expect(suspend.stats).toMatchObject({ activeCount: 1, totalSuspended: 3, totalResolved: 1, totalExpired: 1 });

    const refused = await gateway.invoke({ actionId: 'ask', payload: { x: 3 } });
    expect((await gateway.resume(refused.suspendToken!, 'rejected')).error).toEqual({ code: 'USER_REJECTED', message: '用户拒绝了此操作。' });
    // The call's own suspension of the first minute has expired too.
    expect(suspend.getAll()).toEqual([]);
    expect(suspend.stats).toMatchObject({ activeCount: 0, totalRejected: 1, totalExpired: 2 });
  });

  it('sweeps expired suspensions every five minutes once started', async () => {
    suspend.suspend('a', {}, {}, 'x');
    await clock.advance(60_000);
    suspend.suspend('b', {}, {}, 'y');
    suspend.start();
    suspend.start();
    await clock.advance(28 * 60_000);
    expect(suspend.getAll().map((s) => s.actionId)).toEqual(['b', 'a']);
    await clock.advance(7 * 60_000);
    expect(suspend.stats).toMatchObject({ activeCount: 0, totalExpired: 2 });
    expect(log.lines.filter((l) => l.text.includes('个过期的挂起状态')).length).toBe(1);
    suspend.stop();
    expect(clock.pending()).toBe(0);
    suspend.suspend('c', {}, {}, 'z');
    suspend.suspend('d', {}, {}, 'z');
    expect(suspend.rejectAll()).toBe(2);
  });
});

describe('dangerous skills', () => {
  let deleted: string[];
  beforeEach(() => {
    deleted = [];
    registry.register(skill('fs.delete', (p) => deleted.push(String(p.path)), { safetyLevel: 'dangerous', parameters: { type: 'object', properties: {}, required: ['path'] } }));
  });

  it('are confirmed by the user through the system dialog for every caller', async () => {
    const refused = await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/a' } });
    expect(refused.error).toEqual({ code: 'USER_REJECTED', message: '用户拒绝了此操作。' });
    expect(dialog.asked).toEqual([{ title: '⚠️ 操作确认', message: '即将删除「/tmp/a」，此操作不可逆，确定要继续吗？', level: 'warning' }]);
    dialog.answer = true;
    expect((await gateway.callDynamic('fs.delete', { path: '/tmp/b' })).status).toBe('success');
    dialog.answer = new Error('no display');
    expect((await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/c' } })).error?.code).toBe('USER_REJECTED');
    expect(deleted).toEqual(['/tmp/b']);
    expect(dialog.asked).toHaveLength(3);
  });

  it('asked ahead leave one approval for that payload only', async () => {
    dialog.answer = true;
    expect(await approvals.confirm('fs.delete', { path: '/tmp/a' })).toBe(true);
    dialog.answer = false;
    expect((await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/b' } })).status).toBe('failed');
    expect((await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/a' } })).status).toBe('success');
    expect((await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/a' } })).status).toBe('failed');
    expect(deleted).toEqual(['/tmp/a']);
    expect(dialog.asked).toHaveLength(3);
    // An approval not used within a minute is gone.
    dialog.answer = true;
    await approvals.confirm('fs.delete', { path: '/tmp/d' });
    await clock.advance(60_000);
    dialog.answer = false;
    expect((await gateway.invoke({ actionId: 'fs.delete', payload: { path: '/tmp/d' } })).status).toBe('failed');
  });

  it('are refused in unattended runs unless the flow allows them', async () => {
    dialog.answer = true;
    const node = new SkillNodeHandler(gateway, log);
    const n = { title: '删除', config: { actionType: 'system_skill', actionId: 'fs.delete', params: { path: '/tmp/x' } } };
    await expect(node.execute(n, {}, { unattended: true })).rejects.toThrow('无人值守运行不会执行危险技能「fs.delete」');
    expect(dialog.asked).toHaveLength(0);
    await node.execute(n, {}, { unattended: true, dangerousAllowed: true });
    expect(deleted).toEqual(['/tmp/x']);
    expect(dialog.asked).toHaveLength(0);
    await node.execute(n, {});
    expect(dialog.asked).toHaveLength(1);
    await expect(node.execute({ title: '空', config: {} }, {})).rejects.toThrow('原子技能节点 [空] 未指定具体的技能 ID (actionId)');
  });

  it('have confirmation texts naming their target', () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ['app.uninstall', {}, '即将卸载应用「未知应用」，此操作不可逆，确定要继续吗？'],
      ['app.deep_clean', { appName: 'X', cleanAppData: true }, '即将对「X」执行深度清理（终止进程 + 卸载 + 删目录 + 清注册表）（附加：清理用户数据、清理启动项），此操作不可逆，确定要继续吗？'],
      ['app.deep_clean', { appName: 'X', cleanStartup: false }, '即将对「X」执行深度清理（终止进程 + 卸载 + 删目录 + 清注册表），此操作不可逆，确定要继续吗？'],
      ['sys.kill_app', { pid: 42 }, '即将强制终止进程「42」，未保存的数据可能丢失，确定要继续吗？'],
      ['fs.batch_delete', { files: ['a', 'b', 'c', 'd'] }, '即将批量删除以下文件（不可逆）：\n  • a\n  • b\n  • c\n  …等共 4 个文件\n\n确定要继续吗？'],
      ['fs.batch_delete', { sourceDir: '/d' }, '即将删除「/d」中匹配「*」的所有文件，此操作不可逆，确定要继续吗？'],
      ['script.run_powershell', {}, '即将执行可能不可逆的操作「script.run_powershell」，确定要继续吗？'],
      ['script.run_powershell', { script: 'Remove-Item ~ -Recurse' }, '即将执行以下 PowerShell 脚本（自定义脚本），确定要继续吗？\n\nRemove-Item ~ -Recurse'],
      ['script.run_powershell', { script: 'x'.repeat(1501), description: '清理' }, '即将执行以下 PowerShell 脚本（清理），确定要继续吗？\n\n' + 'x'.repeat(1500) + '\n…（共 1501 字符）'],
    ];
    for (const [name, p, text] of cases) expect(buildDangerousSkillConfirmMessage(name, p), name).toBe(text);
  });
});

describe('suspension prompt', () => {
  it('asks through the system dialog and resumes with the answer', async () => {
    registry.register(skill('ask', (_p, ctx) => (ctx._resumed ? 'went on' : Promise.reject(new SuspendException('')))));
    const results: unknown[] = [];
    const modal = { showModal: async (title: string, message: string) => (dialog.asked.push({ title, message }), true) };
    const stop = attachSuspendPrompt(suspend, gateway, modal, log, () => 7, (_r, res) => results.push(res));
    await gateway.invoke({ actionId: 'ask', payload: {} });
    await settle();
    expect(dialog.asked).toEqual([{ title: '安全检查', message: '即将执行的操作需要您授权同意。' }]);
    expect(results).toMatchObject([{ status: 'success', data: 'went on' }]);
    stop();
  });
});

describe('fs.delete', () => {
  it('skips a missing target and reports a failing delete', async () => {
    const calls: [string, unknown][] = [];
    let exists: boolean | Error = false;
    let fails = false;
    const invoke = (async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'fs_exists') {
        if (exists instanceof Error) throw exists;
        return exists;
      }
      if (fails) throw 'Permission denied (os error 13)';
      return null;
    }) as unknown as Invoke;
    const del = fileSkills({ invoke, log }).find((s) => s.name === 'fs.delete')!;
    const run = { signal: new AbortController().signal, timeoutMs: 1 };
    expect(await del.handler({ path: '/x' }, {}, run)).toEqual({ status: 'skipped', path: '/x', message: '目标文件或目录不存在，可能已被删除: /x' });
    exists = true;
    expect(await del.handler({ path: '/x' }, {}, run)).toEqual({ status: 'success', path: '/x', message: '已成功删除: /x' });
    exists = new Error('bridge down');
    fails = true;
    expect(await del.handler({ path: '/x' }, {}, run)).toEqual({ status: 'error', path: '/x', error: 'Permission denied (os error 13)', message: '删除失败: Permission denied (os error 13)' });
    expect(calls.map(([c]) => c)).toEqual(['fs_exists', 'fs_exists', 'fs_crud_delete', 'fs_exists', 'fs_crud_delete']);
  });
});

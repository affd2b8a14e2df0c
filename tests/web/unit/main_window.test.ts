// The main window's list, cards, quick runs, pointer pick, home content and side panel, on the
// page clock with fakes for the engine and the windows.
import { describe, expect, it } from 'vitest';
import { cardActions } from '../../../web/windows/main/card_actions';
import { emptyListText, FIRST_CARDS, ghostEntry, planText, reminderText, shownFlows, statusLine, syncLook, visibleRange, type ListedFlow, type QuickRunState } from '../../../web/windows/main/flow_list';
import { FALLBACK_HOME, glowOf, linkTarget, readHomeConfig } from '../../../web/windows/main/home';
import { createPanelState } from '../../../web/windows/main/panel';
import { pointerPick, type PointerPickDeps } from '../../../web/windows/main/pointer_pick';
import { CHECK_TIMINGS, createCloudCheck, type DiffRow, type LocalFlow } from '../../../web/windows/main/cloud_check';
import { readLocalSettings } from '../../../web/storage/settings/settings_store';
import { createGlobalShortcuts } from '../../../web/windows/main/shortcuts';
import { createQuickRuns, QUICK_RUN_TIMINGS, type QuickRunEngine } from '../../../web/windows/main/quick_run';
import { ManualClock, RecordingLog } from './support/memory_desktop';

const flow = (id: string, extra: Partial<ListedFlow> = {}): ListedFlow => ({ id, name: `Flow ${id}`, ...extra });
const run = (flowId: string, status: QuickRunState['status'], message = ''): QuickRunState => ({ flowId, flowName: flowId, status, message, startTime: 0, acknowledged: false });

describe('the list', () => {
  it('filters by category and search (any case, name, title or description) and puts running, then finished first', () => {
    const flows = [flow('a', { category: '办公', description: 'Weekly REPORT' }), flow('b', { category: 'AI' }), flow('c', { category: '办公', title: 'report draft' }), flow('d', { category: '办公' })];
    const ghosts = [ghostEntry({ id: 'g123456789' })];
    const runs = { d: run('d', 'running'), c: run('c', 'failed') };
    expect(shownFlows(flows, ghosts, '全部', '', runs).map((f) => f.id)).toEqual(['d', 'c', 'a', 'b', 'g123456789']);
    expect(shownFlows(flows, ghosts, '办公', 'report', runs).map((f) => f.id)).toEqual(['c', 'a']);
    expect(shownFlows(flows, ghosts, '全部', 'zzz', {})).toEqual([]);
    expect(emptyListText(' x ')).toBe('未找到匹配的工作流');
    expect(emptyListText('')).toBe('暂无工作流，点击顶部按钮新建');
  });

  it('a ghost is named from the cloud or from its id', () => {
    expect(ghostEntry({ id: 'abcdef123', name: '' })).toMatchObject({ name: '云端工作流: abcdef', description: '从云端同步获取，需下载后才可编辑。', status: '云端', isGhost: true, cloudSyncVersion: 1 });
    expect(ghostEntry({ id: 'x', name: '日报', version: 4 })).toMatchObject({ name: '日报', cloudSyncVersion: 4 });
  });

  it('the status line: the run message, the next run (two-digit month and day), the status, "就绪"', () => {
    const now = new Date(2026, 2, 10, 12, 0).getTime();
    const plans = (list: unknown[]) => ({ executionPlanList: list });
    expect(statusLine(flow('a', { flow_config: plans([{ type: 'daily', time: '08:00' }]) }), run('a', 'running', '执行中...'), now)).toBe('执行中...');
    expect(statusLine(flow('a', { flow_config: plans([{ type: 'daily', time: '18:30' }]) }), undefined, now)).toBe('下次执行：今天 18:30');
    expect(statusLine(flow('a', { flow_config: plans([{ type: 'daily', time: '08:00' }]) }), undefined, now)).toBe('下次执行：明天 08:00');
    expect(statusLine(flow('a', { flow_config: plans([{ type: 'monthly', day: 15, time: '7:05' }]) }), undefined, now)).toBe('下次执行：03/15 07:05');
    expect(statusLine(flow('a', { flow_config: plans([{ type: 'specific', date: '2026-03-15', time: '09:00' }, { type: 'weekly', day: 4, time: '09:00' }]) }), undefined, now)).toBe('下次执行：03/13 09:00');
    expect(statusLine(flow('a', { status: '草稿', flow_config: plans([{ type: 'manual' }]) }), undefined, now)).toBe('草稿');
    expect(statusLine(flow('a'), undefined, now)).toBe('就绪');
  });

  it.each([
    [[{ type: 'daily', time: '09:00' }], '每天 09:00 自动执行', '每天 09:00 提醒'],
    [[{ type: 'weekly', day: 2, time: '10:00' }], '每星期三 10:00 自动执行', '每星期三 10:00 提醒'],
    [[{ type: 'weekly', time: '10:00' }], '每星期一 10:00 自动执行', '每星期一 10:00 提醒'],
    [[{ type: 'monthly', time: '10:00' }], '每月1日 10:00 自动执行', '每月1日 10:00 提醒'],
    [[{ type: 'specific', date: '2026-04-01', time: '10:00' }], '2026-04-01 10:00 执行一次', '2026-04-01 10:00 提醒'],
    [[{ type: 'custom', date: '2026-04-01', time: '10:00' }], '2026-04-01 10:00 执行一次', '2026-04-01 10:00 提醒'],
    [[{ type: 'daily' }, { type: 'weekly' }], '2 个执行计划', '2 个提醒通知'],
    [[], null, null],
  ])('plan and reminder texts of %j', (list, plan, reminder) => {
    expect(planText({ executionPlanList: list })).toBe(plan);
    expect(reminderText({ reminderConfigList: list })).toBe(reminder);
  });

  it('makes only the cards in sight and a few around them', () => {
    const cases: [Parameters<typeof visibleRange>, { start: number; end: number }][] = [
      [[1000, 0, 600, 60], { start: 0, end: 18 }],
      [[1000, 6000, 600, 60], { start: 92, end: 118 }],
      [[1000, 60_000, 600, 60], { start: 992, end: 1000 }],
      [[1000, 99_999, 600, 60], { start: 1000, end: 1000 }],
      [[5, 0, 600, 60], { start: 0, end: 5 }],
      [[0, 0, 600, 60], { start: 0, end: 0 }],
      // No size yet (not laid out): a tall screen's worth.
      [[1000, 0, 0, 60], { start: 0, end: FIRST_CARDS }],
      [[1000, 0, 600, 0], { start: 0, end: FIRST_CARDS }],
    ];
    for (const [args, want] of cases) expect(visibleRange(...args), args.join(' ')).toEqual(want);
  });

  it('sync states read as their text, anything else as "未同步"', () => {
    expect(syncLook('cloud_newer').text).toBe('云端有更新，待下载');
    expect(syncLook('local_only').text).toBe('未同步 (仅本地)');
    expect(syncLook('cloud_deleted').text).toBe('未同步');
    expect(syncLook(undefined).text).toBe('未同步');
  });
});

// An engine whose run ends when the test says so.
function engines() {
  const made: { flowId: string; finish(error?: Error): void; stopped: boolean }[] = [];
  const newEngine = async (flowId: string): Promise<QuickRunEngine> => {
    let finish!: (error?: Error) => void;
    const done = new Promise<void>((resolve, reject) => (finish = (e) => (e ? reject(e) : resolve())));
    const rec = { flowId, finish: (e?: Error) => finish(e), stopped: false };
    made.push(rec);
    return {
      start: async (_id, mode) => {
        expect(mode).toBe('silent');
        await done;
      },
      stop: async () => {
        rec.stopped = true;
        finish(new Error('stopped'));
      },
    };
  };
  return { made, newEngine };
}

function quick() {
  const clock = new ManualClock();
  const e = engines();
  let popup = 0;
  const runs = createQuickRuns({ newEngine: e.newEngine, popupMode: { enable: () => popup++, disable: () => popup-- }, clock, now: () => clock.now(), log: new RecordingLog() });
  return { clock, runs, made: e.made, popup: () => popup };
}

describe('quick runs', () => {
  it('the same flow is not started twice while it runs; two different flows run at once, each in popup mode', async () => {
    const q = quick();
    const first = q.runs.startQuickRun({ id: 'a', name: 'A' });
    expect(await q.runs.startQuickRun({ id: 'a', name: 'A' })).toBe(false);
    const second = q.runs.startQuickRun({ id: 'b', name: 'B' });
    await q.clock.advance(0);
    expect(q.made.map((m) => m.flowId)).toEqual(['a', 'b']);
    expect(q.runs.isAnyRunning.value).toBe(true);
    expect(q.popup()).toBe(2);
    await q.clock.advance(1500);
    q.made[0].finish();
    q.made[1].finish(new Error('boom'));
    await Promise.all([first, second]);
    expect(q.runs.states.a).toMatchObject({ status: 'success', message: '执行成功 · 1.5s' });
    expect(q.runs.states.b).toMatchObject({ status: 'failed', message: '执行失败 · 1.5s', error: 'boom' });
    expect(q.popup()).toBe(0);
    expect(q.runs.isAnyRunning.value).toBe(false);
  });

  it('a success goes back to idle 30 s later unless acknowledged; a stop reads "已手动停止"', async () => {
    const q = quick();
    const p = q.runs.startQuickRun({ id: 'a', name: 'A' });
    await q.clock.advance(0);
    q.made[0].finish();
    await p;
    await q.clock.advance(QUICK_RUN_TIMINGS.successResetMs - 1);
    expect(q.runs.states.a.status).toBe('success');
    await q.clock.advance(1);
    expect(q.runs.states.a).toMatchObject({ status: 'idle', message: '' });

    const s = q.runs.startQuickRun({ id: 'a', name: 'A' });
    await q.clock.advance(0);
    await q.runs.stopQuickRun('a');
    await s;
    expect(q.made[1].stopped).toBe(true);
    expect(q.runs.states.a).toMatchObject({ status: 'failed', message: '已手动停止', acknowledged: false });
    q.runs.acknowledgeResult('a');
    expect(q.runs.states.a).toMatchObject({ status: 'idle', message: '', acknowledged: true });
  });
});

describe('cards', () => {
  function cards(states: Record<string, string> = {}, runStates: Record<string, QuickRunState> = {}) {
    const calls: string[] = [];
    const a = cardActions({
      cloud: { states: states as never, pull: async (id) => void calls.push(`pull ${id}`) },
      runs: { states: runStates, startQuickRun: async (f) => (calls.push(`run ${f.id}`), true), acknowledgeResult: (id) => void calls.push(`ack ${id}`) },
      reload: async () => void calls.push('reload'),
      openWorkbench: async (id, o) => void calls.push(`open ${id}${o?.showHistory ? ' history' : ''}`),
      toast: (t) => void calls.push(t),
    });
    return { a, calls };
  }

  it('clicking: a ghost is pulled, a newer cloud copy first comes down, a finished run opens its history', async () => {
    const c = cards({ n: 'cloud_newer' }, { f: run('f', 'success', 'x') });
    await c.a.open(ghostEntry({ id: 'g' }));
    await c.a.open(flow('n'));
    await c.a.open(flow('f'));
    await c.a.open(flow('p'));
    expect(c.calls).toEqual(['开始拉取云端工作流数据...', 'pull g', 'reload', '拉取成功！', '检测到云端有更新，正在同步...', 'pull n', 'reload', '同步完成！', 'open n', 'ack f', 'open f history', 'open p']);
  });

  it('playing: a ghost is refused, a running flow is refused, any other starts', async () => {
    const c = cards({}, { r: run('r', 'running') });
    await c.a.play(ghostEntry({ id: 'g' }));
    await c.a.play(flow('r'));
    await c.a.play(flow('x'));
    expect(c.calls).toEqual(['请先将云端工作流拉取到本地再运行', '该工作流正在执行中', '▶ 开始后台执行: Flow x', 'run x']);
  });
});

describe('the pointer pick', () => {
  function deps(picked: Record<string, unknown> | null, over: Partial<PointerPickDeps> = {}) {
    const calls: string[] = [];
    const d: PointerPickDeps = {
      blurActive: () => void calls.push('blur'),
      sleep: async (ms) => void calls.push(`sleep ${ms}`),
      minimiseMain: async () => void calls.push('minimise'),
      restoreMain: async () => void calls.push('restore'),
      emit: async (e, p) => void calls.push(p === undefined ? e : `${e} ${JSON.stringify(p)}`),
      enterPickMode: async () => (calls.push('pick'), picked),
      uuid: () => 'u-1',
      setContext: () => void calls.push('context'),
      openPopup: async (rect) => void calls.push(`popup ${JSON.stringify(rect)}`),
      log: new RecordingLog(),
      ...over,
    };
    return { d, calls };
  }

  it('a cancelled pick brings the main window back', async () => {
    const { d, calls } = deps(null);
    await pointerPick(d, 'window');
    expect(calls).toEqual(['blur', 'sleep 150', 'minimise', 'kitepopup-force-reset', 'pick', 'restore']);
  });

  it('a pick from the shortcut opens the popup beside the element and hands it the finished record', async () => {
    const { d, calls } = deps({ name: 'OK', rect: { x: 1, y: 2, width: 3, height: 4 } });
    await pointerPick(d, 'shortcut');
    expect(calls).toEqual([
      'minimise',
      'kitepopup-prepare-reselect',
      'pick',
      'context',
      'popup {"x":1,"y":2,"width":3,"height":4}',
      'kitepopup-set-context {"name":"OK","rect":{"x":1,"y":2,"width":3,"height":4},"_contextId":"u-1","_enrichmentComplete":true}',
    ]);
  });

  it('a failing enrichment still completes the record with its error; any other failure restores main', async () => {
    const a = deps({ name: 'OK' }, { enrich: async () => Promise.reject(new Error('no tree')) });
    await pointerPick(a.d, 'window', true);
    expect(a.calls).not.toContain('kitepopup-force-reset');
    expect(a.calls.at(-1)).toBe('kitepopup-set-context {"name":"OK","_contextId":"u-1","_enrichmentComplete":true,"_enrichmentError":"no tree"}');
    const b = deps(null, { enterPickMode: async () => Promise.reject(new Error('busy')) });
    await pointerPick(b.d, 'window');
    expect(b.calls.at(-1)).toBe('restore');
  });
});

describe('home and side panel', () => {
  it('reads the home configuration, keeps the fallbacks on failure, and routes links', () => {
    expect(readHomeConfig({ success: false })).toBe(null);
    expect(readHomeConfig('<html>')).toBe(null);
    const c = readHomeConfig({ success: true, data: { banners: [{ title: 'B', link: 'https://x.test/a' }], articles: [] } })!;
    expect(c.banners).toEqual([{ title: 'B', subtitle: '', link: 'https://x.test/a', image: '', glow: '' }]);
    expect(c.articles).toEqual([]);
    expect(c.trendingApps).toBe(FALLBACK_HOME.trendingApps);
    expect(FALLBACK_HOME.banners.map((b, i) => glowOf(b, i))).toEqual(['#A049FD', '#3B82F6', '#10B981']);
    expect(linkTarget('https://x.test')).toEqual({ url: 'https://x.test' });
    expect(linkTarget('#/settings')).toEqual({ view: 'settings' });
    expect(linkTarget('#notification')).toEqual({ view: 'notification' });
    expect(linkTarget('')).toBe(null);
  });

  it('the window is 760 px with the panel and 340 px without; any view but home opens it', () => {
    const sizes: string[] = [];
    const p = createPanelState((w, h) => void sizes.push(`${w}x${h}`));
    expect(p.state).toMatchObject({ view: 'default', open: true });
    p.close();
    p.setView('settings');
    expect(p.state).toMatchObject({ view: 'settings', open: true });
    p.home();
    expect(p.state).toMatchObject({ view: 'default', open: true });
    p.close();
    p.setView('default');
    expect(p.state.open).toBe(false);
    expect(sizes).toEqual(['340x549', '760x549', '340x549']);
  });
});

describe('global shortcuts', () => {
  function setup(settings: Record<string, string>, taken: string[] = [], foreign: string[] = []) {
    const held = new Map<string, (e: unknown) => void>();
    const watchers = new Map<string, (v: string) => void>();
    const ran: string[] = [];
    const log = new RecordingLog();
    const s = createGlobalShortcuts({
      api: {
        register: async (k, h) => {
          if (foreign.includes(k)) throw new Error(`${k} is taken by another program`);
          if (k === 'Bad+') throw new Error('invalid shortcut Bad+');
          held.set(k, h);
        },
        unregister: async (k) => void held.delete(k),
        unregisterAll: async () => held.clear(),
        isRegistered: async (k) => held.has(k) || taken.includes(k),
      },
      setting: (k) => settings[k],
      watch: (k, run) => (watchers.set(k, run), () => watchers.delete(k)),
      run: (a) => void ran.push(a),
      log,
    });
    return { s, held, watchers, ran, log };
  }

  it('registers the three with their defaults; acts on the press only; a taken one is skipped with the warning', async () => {
    const t = setup({ shortcutKiteChat: '', shortcutKite: 'Ctrl+Space', shortcutProductWindow: 'Alt+D' }, [], ['Alt+D']);
    await t.s.init();
    expect([...t.held.keys()]).toEqual(['Ctrl+Space']);
    expect(t.log.lines.filter((l) => l.level === 'warn').map((l) => l.text)).toEqual(['[Shortcuts] 快捷键 Ctrl+Space 已被系统占用，跳过注册', '[Shortcuts] 快捷键 Alt+D 已被系统占用，跳过注册']);
    t.held.get('Ctrl+Space')!({ state: 'Pressed' });
    t.held.get('Ctrl+Space')!({ state: 'Released' });
    expect(t.ran).toEqual(['chat']);
  });

  it('a change takes the new combination and releases the old one; an invalid one is logged under its default name', async () => {
    const t = setup({});
    await t.s.init();
    expect([...t.held.keys()]).toEqual(['Ctrl+Space', 'Alt+X', 'Alt+D']);
    t.watchers.get('shortcutKite')!('Alt+P');
    await new Promise((r) => setTimeout(r, 0));
    expect([...t.held.keys()].sort()).toEqual(['Alt+D', 'Alt+P', 'Ctrl+Space']);
    t.held.get('Alt+P')!({ state: 'Pressed' });
    expect(t.ran).toEqual(['pointer']);
    t.watchers.get('shortcutKite')!('');
    t.watchers.get('shortcutProductWindow')!('Bad+');
    await new Promise((r) => setTimeout(r, 0));
    expect([...t.held.keys()].sort()).toEqual(['Alt+P', 'Ctrl+Space']);
    expect(t.log.lines.some((l) => l.level === 'error' && l.text.startsWith('[Shortcuts] 注册 Alt+D 快捷键失败:'))).toBe(true);
    await t.s.dispose();
    expect(t.held.size).toBe(0);
    expect(t.log.lines.at(-1)!.text).toBe('[Shortcuts] 全局快捷键已注销');
  });
});

describe('the cloud status check', () => {
  function check(rows: DiffRow[] | Error, local: LocalFlow[], pull: ((id: string) => Promise<void>) | null = null, token = true) {
    const clock = new ManualClock();
    const calls: string[] = [];
    let flows = [...local];
    let diffs = 0;
    const c = createCloudCheck({
      signedIn: () => true,
      hasAccessToken: async () => token,
      localFlows: () => flows,
      diff: async () => {
        diffs++;
        if (rows instanceof Error) throw rows;
        return rows;
      },
      pull,
      reload: async () => void calls.push('reload'),
      deleteProjectFolder: async (name) => void calls.push(`rm ${name}`),
      removeFlow: async (id) => {
        calls.push(`remove ${id}`);
        flows = flows.filter((f) => f.id !== id);
      },
      toast: (t) => void calls.push(t),
      clock,
      log: new RecordingLog(),
    });
    return { c, calls, clock, diffs: () => diffs };
  }
  const synced = (id: string, shortId?: string): LocalFlow => ({ id, flow_config: { isCloudSync: true, shortId } });

  it('removes a flow only on the service\'s deletion mark, and only one that follows the cloud', async () => {
    const t = check(
      [
        { localFlowId: 'gone', status: 'cloud_deleted' },
        { localFlowId: 'mine', status: 'cloud_deleted' },
        { localFlowId: 'kept', status: 'synced' },
      ],
      [synced('gone', 'AB12CD'), { id: 'mine', flow_config: {} }, synced('kept'), synced('unlisted')],
    );
    await t.c.diffAllFlows();
    expect(t.calls).toEqual(['rm flow_AB12CD', 'remove gone', '已自动清理 1 个在其他设备删除的工作流']);
    expect({ ...t.c.states }).toEqual({ mine: 'cloud_deleted', kept: 'synced' });
  });

  it('cloud-only flows become ghosts and are pulled with newer cloud copies of synced flows; a failed check says so', async () => {
    const pulled: string[] = [];
    const t = check(
      [
        { localFlowId: 'c1', status: 'cloud_only', flowName: '日报', cloudVersion: 3 },
        { localFlowId: 'n1', status: 'cloud_newer' },
        { localFlowId: 'n2', status: 'cloud_newer' },
      ],
      [synced('n1'), { id: 'n2' }],
      async (id) => {
        if (id === 'n1') throw new Error('offline');
        pulled.push(id);
      },
    );
    await t.c.diffAllFlows();
    expect(pulled).toEqual(['c1']);
    expect(t.calls).toEqual(['reload', '已同步 1 个云端工作流', '1 个工作流同步失败，请检查网络后重试']);
    const bare = check([{ localFlowId: 'c1', status: 'cloud_only', flowName: '日报', cloudVersion: 3 }], []);
    await bare.c.diffAllFlows();
    expect(bare.c.ghosts).toMatchObject([{ id: 'c1', name: '日报', isGhost: true, cloudSyncVersion: 3 }]);
    const failing = check(new Error('503'), []);
    await failing.c.diffAllFlows();
    expect(failing.calls).toEqual(['云端同步状态检查失败，请检查网络连接']);
  });

  it('one check at a time with a 1.5 s cool-down; focus waits 3 s (a new focus restarts it) and 15 s since the last', async () => {
    const t = check([], []);
    await Promise.all([t.c.diffAllFlows(), t.c.diffAllFlows()]);
    expect(t.diffs()).toBe(1);
    await t.clock.advance(CHECK_TIMINGS.coolDown);
    t.c.onFocus();
    await t.clock.advance(2000);
    t.c.onFocus();
    await t.clock.advance(2999);
    expect(t.diffs()).toBe(1);
    await t.clock.advance(1);
    expect(t.diffs()).toBe(2);
    await t.clock.advance(CHECK_TIMINGS.coolDown);
    t.c.onFocus();
    await t.clock.advance(3000);
    expect(t.diffs()).toBe(2);
    await t.clock.advance(12_000);
    t.c.onFocus();
    await t.clock.advance(3000);
    expect(t.diffs()).toBe(3);
    // Without an access token nothing is asked, at mount or on focus.
    const offline = check([], [], null, false);
    offline.c.onMounted();
    offline.c.onFocus();
    await offline.clock.advance(5000);
    expect(offline.diffs()).toBe(0);
  });
});

describe('the marketplace and community addresses', () => {
  it('are settings with defaults; only web addresses are taken', () => {
    expect(readLocalSettings(null)).toMatchObject({ marketUrl: 'https://orbitane.invalid/market', communityUrl: 'https://orbitane.invalid/community' });
    expect(readLocalSettings(JSON.stringify({ marketUrl: 'https://apps.example/', communityUrl: 'javascript:alert(1)' }))).toMatchObject({ marketUrl: 'https://apps.example/', communityUrl: 'https://orbitane.invalid/community' });
  });
});

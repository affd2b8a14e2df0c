// The flow settings panel's categories and cloud switch over a stand-in flow list.
import { describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { createFlowSettings, preAppIcon, preAppOf, versionedIcon, type CloudAccount } from '../../../web/windows/flow-editor/flow_settings';
import type { FlowEntry } from '../../../web/flow/record';

function setup(opts: { account?: CloudAccount | null; failFor?: string } = {}) {
  const flow = reactive({ activeFlowId: 'open', name: '日报', category: '财务', isCloudSync: false });
  const row = (id: string, category: string) => ({ id, name: id, description: null, category, icon: null, canvas_data: '{"nodes":[{"id":"n1"}]}', flow_config: { shortId: id }, cloud_sync_version: 2, cloud_content_hash: 'h' }) as unknown as FlowEntry;
  const store = {
    flows: [row('open', '财务'), row('a', '财务'), row('b', ' 财务 '), row('c', '人事')],
    get categories() {
      return ['办公', ...new Set(this.flows.map((f) => (f.category ?? '').trim()))];
    },
    saved: [] as Record<string, unknown>[],
    async upsertFlow(f: Record<string, unknown>) {
      if (f.id === opts.failFor) throw new Error('disk full');
      this.saved.push(f);
    },
  };
  const toasts: string[] = [];
  const logs: string[] = [];
  const s = createFlowSettings({
    flow,
    flows: () => store,
    account: opts.account === undefined ? null : opts.account,
    toast: (m) => void toasts.push(m),
    log: { warn: (...v) => void logs.push(v.join(' ')), error: (...v) => void logs.push(v.join(' ')) },
  });
  return { s, flow, store, toasts, logs };
}

describe('categories', () => {
  it('deleting the open flow\'s category moves it and every other flow in it to 办公, whole rows kept', async () => {
    const { s, flow, store, toasts, logs } = setup({ failFor: 'a' });
    await s.remove('财务');
    expect(flow.category).toBe('办公');
    expect(store.saved.map((f) => [f.id, f.category])).toEqual([['b', '办公']]);
    expect(store.saved[0]).toMatchObject({ canvas_data: '{"nodes":[{"id":"n1"}]}', flow_config: { shortId: 'b' }, cloud_sync_version: 2 });
    expect(logs.some((l) => l.includes('a'))).toBe(true);
    expect(toasts).toEqual(['分类已删除']);
    await s.remove('办公');
    expect(toasts).toHaveLength(1);
  });

  it('creating an existing name only selects it; a new one is added with a toast', () => {
    const { s, flow, toasts } = setup();
    s.create(' 人事 ');
    expect([flow.category, toasts]).toEqual(['人事', []]);
    s.create('  ');
    expect(flow.category).toBe('人事');
    s.create(' 研发 ');
    expect([flow.category, toasts]).toEqual(['研发', ['分类创建成功']]);
    expect(s.categories()).toEqual(['办公', '财务', '人事', '研发']);
  });

  it('renaming to another entry\'s name does nothing; otherwise the flow follows', () => {
    const { s, flow } = setup();
    expect(s.rename('财务', '人事')).toBe(false);
    expect(flow.category).toBe('财务');
    expect(s.rename('财务', ' 会计 ')).toBe(true);
    expect(flow.category).toBe('会计');
    s.create('研发');
    expect(s.rename('研发', '产品')).toBe(true);
    expect(s.extra).toEqual(['会计', '产品']);
  });
});

describe('cloud switch', () => {
  const account = (tokens: boolean, signedIn: boolean, log: string[]): CloudAccount => ({
    hasStoredTokens: async () => tokens,
    signedIn: () => signedIn,
    restoreAuth: async () => {
      log.push('restore');
      throw new Error('offline');
    },
  });

  it('stays off without a name or without a sign-in; a lost in-memory sign-in is restored first', async () => {
    const calls: string[] = [];
    const noName = setup({ account: account(true, true, calls) });
    noName.flow.name = ' ';
    await noName.s.toggleCloudSync();
    expect([noName.flow.isCloudSync, noName.toasts]).toEqual([false, ['请先填写工作流名称，再开启云端同步']]);
    for (const acct of [null, account(false, false, calls)]) {
      const t = setup({ account: acct });
      await t.s.toggleCloudSync();
      expect([t.flow.isCloudSync, t.toasts]).toEqual([false, ['请先登录账号，再开启云端同步']]);
    }
    const on = setup({ account: account(true, false, calls) });
    await on.s.toggleCloudSync();
    expect([on.flow.isCloudSync, on.toasts, calls]).toEqual([true, ['已开启云端实时同步'], ['restore']]);
    await on.s.toggleCloudSync();
    expect([on.flow.isCloudSync, on.toasts.at(-1)]).toEqual([false, '已暂停云端同步']);
  });
});

it('icons: a versioned local address, the kind of a pre-launched application', () => {
  expect(versionedIcon('http://h/a.png', 7)).toBe('http://h/a.png?v=7');
  expect(versionedIcon('http://h/a.png?x=1', 7)).toBe('http://h/a.png?x=1&v=7');
  expect(versionedIcon('data:image/png;base64,AA', 7)).toBe('data:image/png;base64,AA');
  expect(preAppIcon({ id: 'a', metadata: { subType: 'interactive_form' } })).toBe('ph:chat');
  expect(preAppIcon({ id: 'a', metadata: { subType: '脚本' } })).toBe('ph:code-simple');
  expect(preAppIcon({ id: 'a', metadata: { source: 'AI_GEN' } })).toBe('ph:sparkle');
  expect(preAppIcon({ id: 'a', metadata: {} })).toBe('ph:app-window');
  expect(preAppOf({ id: 'x', label: '表单' })).toEqual({ id: 'x', name: '表单', icon: 'ph:app-window', color: 'text-blue-500' });
});

import { appendFile, mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createFlowNotifier, inAppEntry, runLogPath, webhookBody, type FlowNotification, type InAppEntry, type NotifySettings } from '../../../web/cloud/notices/flow_notifier';
import { startWebhookFake, type WebhookFake } from '../support/webhook_fake';

let hook: WebhookFake;
let root: string;
beforeAll(async () => {
  hook = await startWebhookFake();
  root = await mkdtemp(join(tmpdir(), 'notifier-'));
});
afterAll(async () => {
  await hook.close();
  await rm(root, { recursive: true, force: true });
});

// A notifier over real files and the loopback webhook; background steps wait in `pending` until
// the test runs them, so a test can show that one never came.
function notifier(over: Partial<NotifySettings> = {}, dataPath = root) {
  const settings: NotifySettings = { userDataPath: dataPath, notifySuccess: true, notifyFailure: true, notifyChannel: 'wecom', notifyWecom: hook.url('/wecom'), notifyDingtalk: hook.url('/ding'), notifyFeishu: hook.url('/feishu'), ...over };
  const seen = { entries: [] as InAppEntry[], desktop: [] as [string, string][], info: [] as string[], errors: [] as string[], pending: [] as [() => void, number][] };
  const n = createFlowNotifier({
    settings: () => settings,
    inApp: (e) => void seen.entries.push(e),
    desktop: { permitted: async () => false, request: async () => true, send: async (t, b) => void seen.desktop.push([t, b]) },
    files: { mkdir: (p) => mkdir(p, { recursive: true }).then(() => undefined), append: (p, t) => appendFile(p, t, 'utf8') },
    post: async (url, json) => {
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: json });
      return { ok: r.ok, status: r.status };
    },
    log: { info: (_t, ...a) => void seen.info.push(a.join(' ')), error: (_t, ...a) => void seen.errors.push(a.map(String).join(' ')) },
    later: (run, ms) => void seen.pending.push([run, ms]),
    now: () => new Date(),
  });
  const flush = async () => {
    for (const [run] of seen.pending.splice(0)) run();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { n, seen, flush };
}

const run = (level: FlowNotification['level'], message: string): FlowNotification => ({ title: '日报', message, category: 'run_result', level, payload: 'flow-1' });

describe('flow notifications', () => {
  it('shows a run result in the list, on the desktop, in the day log and on the webhook', async () => {
    hook.calls.length = 0;
    const { n, seen, flush } = notifier();
    await n.notify(run('success', '执行完毕\n节点数量: 3\n耗时: 1.2秒'));
    expect(seen.entries).toEqual([{ title: '🎉 执行成功', content: '工作流: 日报\n节点数量: 3  &  耗时: 1.2秒', category: 'workflow', level: 'success', action: { type: 'open_log', label: '点击查看', payload: 'flow-1' } }]);
    const log = await readFile(runLogPath(root, new Date()), 'utf8');
    expect(log).toMatch(/^\[\d\d:\d\d:\d\d\] \[run_result\] \[SUCCESS\] \[日报\]\n执行完毕\n节点数量: 3\n耗时: 1\.2秒\n-{50}\n$/);
    expect(seen.pending.map(([, ms]) => ms)).toEqual([100, 200]);
    await flush();
    expect(seen.desktop).toEqual([['日报', '✅ 执行完毕\n节点数量: 3\n耗时: 1.2秒']]);
    const [call] = await hook.next(1);
    expect(call.path).toBe('/wecom');
    expect(call.contentType).toBe('application/json');
    expect(call.body).toEqual({ msgtype: 'markdown', markdown: { content: '### <font color="info">【SUCCESS】</font> Orbitane 执行报告\n**工作流**: 日报\n\n执行完毕\n节点数量: 3\n耗时: 1.2秒' } });
  });

  it('words each kind of notice for the list', () => {
    const cases: [FlowNotification, string, string, InAppEntry['level']][] = [
      [run('failure', '执行失败\n耗时: 2秒\n错误信息: boom'), '❌ 执行失败', '工作流: 日报\n耗时: 2秒 &  错误信息: boom', 'error'],
      [run('info', '用户手动停止\n错误信息: x'), '🛑 执行终止', '工作流: 日报\n错误信息: x', 'info'],
      [{ title: '日报', message: '执行计划触发\n计划时间: 08:00', category: 'plan_or_reminder', level: 'info' }, '⏰ 计划与提醒', '工作流: 日报\n执行计划触发  |  计划时间: 08:00', 'info'],
      [{ title: '别的', message: 'a\nb', category: 'other', level: 'success' }, '别的', 'a\nb', 'success'],
    ];
    for (const [notice, title, content, level] of cases) expect(inAppEntry(notice)).toMatchObject({ title, content, category: 'workflow', level });
    expect(inAppEntry(cases[2][0]).action).toBeUndefined();
  });

  it('sends each channel its own body and reports a refusing webhook without stopping the rest', async () => {
    const notice = run('failure', '执行失败\n耗时: 2秒');
    expect(webhookBody('dingtalk', notice)).toEqual({ msgtype: 'markdown', markdown: { title: 'Orbitane FAILURE 通知', text: '### Orbitane FAILURE 通知\n**工作流**: 日报\n\n执行失败\n耗时: 2秒' } });
    expect(webhookBody('feishu', notice)).toEqual({
      msg_type: 'interactive',
      card: { header: { title: { tag: 'plain_text', content: 'Orbitane 执行报告 [FAILURE]' }, template: 'red' }, elements: [{ tag: 'div', text: { tag: 'lark_md', content: '**工作流**: 日报\n\n执行失败\n耗时: 2秒' } }] },
    });
    expect(webhookBody('feishu', run('info', 'x'))).toMatchObject({ card: { header: { template: 'blue' } } });
    expect(webhookBody('wecom', run('info', 'x'))).toEqual({ msgtype: 'markdown', markdown: { content: '### <font color="comment">【INFO】</font> Orbitane 执行报告\n**工作流**: 日报\n\nx' } });

    hook.calls.length = 0;
    hook.status = 500;
    try {
      const { n, seen, flush } = notifier({ notifyChannel: 'dingtalk' });
      await n.notify(notice);
      await flush();
      await hook.next(1);
      await expect.poll(() => seen.errors).toEqual(['发送 Webhook 失败 (dingtalk): Error: DingTalk Response 500']);
      expect(hook.calls[0].path).toBe('/ding');
      expect(seen.entries).toHaveLength(1);
      expect(seen.desktop).toEqual([['日报', '❌ 执行失败\n耗时: 2秒']]);
    } finally {
      hook.status = 200;
    }
  });

  it('keeps the webhook quiet where its switch is off or its address is empty, and the other channels going', async () => {
    hook.calls.length = 0;
    const off = notifier({ notifyFailure: false });
    await off.n.notify(run('failure', '执行失败\n耗时: 1秒'));
    expect(off.seen.pending).toHaveLength(1);
    await off.flush();
    expect(off.seen.entries).toHaveLength(1);
    expect(off.seen.desktop).toHaveLength(1);

    const plans = notifier({ notifySuccess: false });
    await plans.n.notify({ title: '日报', message: '提醒触发', category: 'plan_or_reminder', level: 'info' });
    expect(plans.seen.pending).toHaveLength(1);

    const empty = notifier({ notifyChannel: 'feishu', notifyFeishu: '  ' });
    await empty.n.notify(run('success', '执行完毕'));
    await empty.flush();
    expect(empty.seen.info).toContain('渠道 feishu 未配置 Webhook 地址，取消推送');
    expect(hook.calls).toEqual([]);
  });

  it('keeps every entry of runs finishing together in two windows', async () => {
    const dir = await mkdtemp(join(root, 'burst-'));
    const a = notifier({ notifyFailure: false }, dir);
    const b = notifier({ notifyFailure: false }, dir);
    await Promise.all(Array.from({ length: 200 }, (_, i) => (i % 2 ? a : b).n.notify(run('success', `执行完毕\n第 ${i} 次`))));
    const [file] = await readdir(join(dir, 'SystemLogs'));
    const text = await readFile(join(dir, 'SystemLogs', file), 'utf8');
    expect(text.match(/^-{50}$/gm)).toHaveLength(200);
    expect(new Set(text.match(/第 \d+ 次/g)).size).toBe(200);
  });

  it('names the log by the UTC day and writes none without a data folder', async () => {
    // 00:30 on 2 March in a zone eight hours east of UTC is still 1 March in UTC.
    expect(runLogPath('/data/', new Date('2026-03-01T16:30:00Z'))).toBe('/data/SystemLogs/global_runs_2026-03-01.log');
    const { n, seen } = notifier({ notifyFailure: false }, '');
    await n.notify(run('success', '执行完毕'));
    expect(seen.entries).toHaveLength(1);
    expect(seen.info).toEqual([]);
  });
});

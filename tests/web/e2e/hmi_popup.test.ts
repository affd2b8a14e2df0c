// The interaction popup as a user meets it: a flow running silently in the main window asks a
// form in the popup window, the user fills it and the flow gets the values; HTML a model wrote
// runs nothing there; the popup closed instead of answered gives the default answer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import type { InteractionProbe } from './probe/interaction';
import { openWindowPages, useProgramAndBrowser, watchCalls, type WindowPages } from './harness';
import { useProbe } from './probe/serve';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'interaction.ts', false);

let context: BrowserContext;
let main: Page;
let windows: WindowPages;
let popup: Page;
const popupCalls: string[] = [];

const call = <T>(fn: (api: InteractionProbe, arg: any) => T, arg?: unknown): Promise<Awaited<T>> =>
  main.evaluate(([f, a]) => new Function('api', 'arg', `return (${f})(api, arg)`)((window as unknown as { __ix: InteractionProbe }).__ix, a), [fn.toString(), arg] as const) as Promise<Awaited<T>>;
const answerOf = (i: number) => expect.poll(() => call((api, n) => api.answer(n), i), { timeout: 15_000 });

beforeAll(async () => {
  context = await env.browser.newContext();
  await probe.serve(context);
  main = await context.newPage();
  await main.goto(env.ob.page('probe.html', 'main'));
  await main.waitForFunction(() => '__ix' in window);
  await context.unrouteAll();
  windows = openWindowPages(env.ob, context);
  await call((api) => api.enablePopupMode());
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
});

describe('interaction popup', () => {
  it('a form asked in the popup window reaches the flow with the values the user filled in', { timeout: 60_000 }, async () => {
    const fields = [
      { name: 'city', label: '城市', type: 'text', required: true },
      { name: 'size', label: '规模', type: 'select', options: [{ label: '小', value: 's' }, { label: '大', value: 'l' }] },
      { name: 'agree', label: '同意', type: 'checkbox' },
    ];
    // The custom rule runs in the script sandbox.
    const validationRules = [{ field: 'city', type: 'custom', value: 'value.length >= 2', errorMessage: '城市太短' }];
    const i = await call((api, a) => api.ask('form', { fields: a.fields, validationRules: a.validationRules, submitText: '提交' }, { title: '出差申请', nodeId: 'n1' }), { fields, validationRules });
    popup = await windows.page('hmi-popup');
    watchCalls(popup, (cmd) => popupCalls.push(cmd));
    await popup.locator('[data-panel="form"]').waitFor({ timeout: 15_000 });
    expect(await popup.locator('[data-frame-title]').textContent()).toContain('出差申请');
    const submit = popup.locator('[data-frame-main]');
    expect(await submit.isDisabled()).toBe(true);
    await popup.locator('[data-field="city"] input').fill('杭');
    await popup.locator('[data-field="size"] select').selectOption('l');
    await popup.locator('[data-field="agree"] input').check();
    await submit.click();
    await popup.locator('[data-field="city"] [data-error]', { hasText: '城市太短' }).waitFor({ timeout: 10_000 });
    await popup.locator('[data-field="city"] input').fill('杭州');
    await popup.locator('[data-field="city"] [data-error]').waitFor({ state: 'detached' });
    await submit.click();
    await answerOf(i).toMatchObject({ submitted: true, type: 'form', payload: { city: '杭州', size: 'l', agree: true } });
    await popup.locator('[data-panel]').waitFor({ state: 'detached' });
  });

  it('HTML in a display panel runs no script and makes no bridge call; a non-cancellable judgment still offers no', { timeout: 60_000 }, async () => {
    const html = '<p>ok</p><img src=x onerror="window.__ran=1;window.__ORBITANE__.invoke(\'greet\',{name:\'x\'})"><iframe srcdoc="<script>parent.__ran=2;parent.__ORBITANE__.invoke(\'greet\',{name:\'y\'})</script>"></iframe><a href="javascript:window.__ran=3">j</a>';
    const i = await call((api, c) => api.ask('display', { content: c, contentFormat: 'html' }, { title: '结果' }), html);
    await popup.locator('[data-panel="display"] p', { hasText: 'ok' }).waitFor({ timeout: 15_000 });
    expect(await popup.locator('[data-panel="display"] iframe, [data-panel="display"] [onerror]').count()).toBe(0);
    await popup.locator('[data-panel="display"] a').click();
    await popup.waitForTimeout(300);
    expect(await popup.evaluate(() => (window as unknown as { __ran?: number }).__ran ?? null)).toBeNull();
    expect(popupCalls).not.toContain('greet');
    await popup.locator('[data-frame-main]').click();
    await answerOf(i).toMatchObject({ submitted: true, payload: { action: 'acknowledge' } });

    const j = await call((api) => api.ask('judgment', { question: '继续吗？' }, { title: '确认', cancellable: false }));
    await popup.locator('[data-panel="judgment"]').waitFor({ timeout: 15_000 });
    expect(await popup.locator('[data-frame-cancel], [data-frame-close]').count()).toBe(0);
    await popup.locator('[data-judgment-no]').click();
    await answerOf(j).toMatchObject({ submitted: true, payload: { result: false } });
  });

  it('the popup closed instead of answered gives the default answer, and the next question still goes', { timeout: 60_000 }, async () => {
    const i = await call((api) => api.ask('selection', { mode: 'single', options: [{ value: 'a', label: 'A' }] }, { title: '选择' }));
    await popup.locator('[data-panel="selection"]').waitFor({ timeout: 15_000 });
    await call((api) => api.invoke('plugin:window|destroy', { label: 'hmi-popup' }));
    await answerOf(i).toMatchObject({ submitted: false, payload: { selected: [], mode: 'single' } });
    expect(await call((api) => api.isActive())).toBe(false);
    // A new popup is made for the next question.
    const j = await call((api) => api.ask('data', { dataType: 'json' }, { title: '数据' }));
    await windows.record('hmi-popup', 'closed');
    const again = await windows.page('hmi-popup');
    await again.locator('[data-panel="data"] textarea').fill('abc', { timeout: 15_000 });
    await again.locator('[data-frame-main]').click();
    await answerOf(j).toMatchObject({ submitted: true, payload: { data_type: 'raw_text', content: 'abc' } });
  });
});

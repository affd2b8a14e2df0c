// The pointer as a user meets it on a private X desktop: the real picker takes the fixture's OK
// button, the popup opens beside it and names it; on a picked file "复制路径" answers at once with
// no model request; a free question about the button streams the model's answer, which got the
// element's text.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { startDesktop, startFixture, type Desktop, type Fixture } from './desktop';
import { gatewayOf, launchChromium, openWindowPages, startOrbitane, type Orbitane, type WindowPages } from './harness';
import { activateFakeProvider } from './provider_env';
import { useProbe } from './probe/serve';
import type { PointerProbe } from './probe/pointer';
import type { AiProbe } from './probe/ai';
import { FakeProvider, sseAnswer, streamed } from '../support/fake_provider';

const TITLE = 'Orbitane Pointer Probe';
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const env = {} as { ob: Orbitane; browser: Browser; desktop: Desktop; fixture: Fixture; fake: FakeProvider };
let context: BrowserContext;
let main: Page;
let windows: WindowPages;
const popupLog: string[] = [];

beforeAll(async () => {
  env.desktop = await startDesktop();
  env.fixture = await startFixture(env.desktop, TITLE, ['labels=150', 'buttons']);
  env.fake = await FakeProvider.start();
  env.ob = await startOrbitane([env.fake.resolveArg()], undefined, env.desktop.env);
  env.browser = await launchChromium();
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
  await env.browser?.close();
  await env.ob?.stop();
  await env.fake?.stop();
  await env.fixture?.stop();
  await env.desktop?.stop();
});

const probe = useProbe(env, 'pointer.ts', false);

beforeAll(async () => {
  context = await env.browser.newContext();
  await probe.serve(context);
  windows = openWindowPages(env.ob, context);
  main = await context.newPage();
  await main.goto(env.ob.page('probe.html', 'main'));
  await main.waitForFunction(() => '__ptr' in window);
  await main.evaluate(async (url) => {
    const ai = (window as unknown as { __ai: AiProbe }).__ai;
    ai.setGatewayBase(url);
    await ai.started;
  }, await gatewayOf(env.ob));
  await activateFakeProvider(main, env.fake.base());
  await main.evaluate(() => (window as unknown as { __ptr: PointerProbe }).__ptr.precreate());
  popup = await windows.page('kitepopup', 15_000);
  popup.on('console', (m) => popupLog.push(m.text()));
  await popup.locator('.kp').waitFor({ state: 'attached', timeout: 15_000 });
  mkdirSync(shots, { recursive: true });
}, 60_000);

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => main.evaluate(([c, a]) => (window as unknown as { __ptr: PointerProbe }).__ptr.invoke(c as never, a as never), [cmd, args] as const) as Promise<T>;
const xdotool = (...args: string[]) => promisify(execFile)('xdotool', args, { env: { PATH: process.env.PATH, ...env.desktop.env } });

type Node = { name?: string; control_type?: string; bounding_rectangle?: number[]; children?: Node[] };
function find(nodes: Node[], name: string): Node | null {
  for (const n of nodes) {
    if (n.name === name && n.control_type === 'Button') return n;
    const hit = find(n.children ?? [], name);
    if (hit) return hit;
  }
  return null;
}

let popup: Page;

describe('the pointer popup', () => {
  it('picking the fixture\'s OK button opens the popup beside it, naming it', { timeout: 90_000 }, async () => {
    const ok = find(await call<Node[]>('cmd_uia_get_window_tree', { windowTitle: TITLE }), 'OK');
    const [x, y, width, height] = ok!.bounding_rectangle!;
    const r = { x, y, width, height };
    await xdotool('mousemove', String(r.x + r.width / 2), String(r.y + r.height / 2));
    const picking = main.evaluate(() => (window as unknown as { __ptr: PointerProbe }).__ptr.pick());
    // The picker runs once its overlay marks the button under the pointer.
    const overlay = () => xdotool('search', '--onlyvisible', '--class', 'OrbitanePickerOverlayWindow').then(() => true, () => false);
    await expect.poll(overlay, { timeout: 15_000 }).toBe(true);
    await xdotool('mousedown', '1', 'sleep', '0.15', 'mouseup', '1');
    await picking;
    await popup.locator('[data-target-name]').filter({ hasText: 'OK' }).waitFor({ timeout: 15_000 }).catch((e) => {
      throw new Error(e.message + '\n' + popupLog.join('\n'));
    });
    await popup.locator('[data-last-answer]').filter({ hasText: '「OK」' }).or(popup.locator('[data-last-answer]').filter({ hasText: '这里属于' })).waitFor();
    const at = await call<{ x: number; y: number }>('plugin:window|outer_position', { label: 'kitepopup' });
    expect(at).toEqual({ x: r.x + r.width + 12, y: r.y });
    await popup.screenshot({ path: join(shots, 'pointer-popup-ball.png') });
  });

  it('a free question about the button streams an answer made with the element\'s text', { timeout: 60_000 }, async () => {
    env.fake.reset();
    env.fake.script('POST', '/v1/chat/completions', (req) => {
      const body = req.json as { stream?: boolean; messages: { content: string }[] };
      if (!body.stream) return { body: { choices: [{ message: { content: '{"type":"chat","reason":"问答"}' } }] } };
      const cites = body.messages[0].content.includes('名称 (Name)：OK');
      return streamed([{ send: sseAnswer(cites ? ['这个按钮写着「', 'OK', '」，用来确认。'] : ['不知道']) }]);
    });
    await popup.locator('[data-ball]').click();
    await popup.locator('[data-full]').waitFor();
    await popup.locator('textarea[data-input]').fill('给我讲讲这个按钮');
    await popup.keyboard.press('Enter');
    await popup.locator('[data-role="assistant"]').last().filter({ hasText: '这个按钮写着「OK」，用来确认。' }).waitFor({ timeout: 20_000 });
    expect(env.fake.seen('/chat/completions').some((q) => (q.json as { stream?: boolean }).stream === true)).toBe(true);
    await popup.screenshot({ path: join(shots, 'pointer-popup-answer.png') });
  });

  it('"复制路径" on a picked file answers at once, with no model request', { timeout: 60_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ptr-file-'));
    const path = join(dir, '季度报告.docx');
    writeFileSync(path, 'x');
    await main.evaluate((rec) => (window as unknown as { __ptr: PointerProbe }).__ptr.open(rec), { _contextId: 'file-1', name: '季度报告.docx', control_type: 'ListItem', process_name: 'nautilus', window_title: dir, resolved_file_path: path, _enrichmentComplete: true });
    await popup.locator('[data-ref]').filter({ hasText: '#2 季度报告.docx' }).waitFor({ timeout: 10_000 });
    await popup.locator('[data-switch]').filter({ hasText: '已切换到引用 #2: 季度报告.docx' }).waitFor();
    env.fake.reset();
    await popup.locator('textarea[data-input]').fill('复制路径');
    await popup.keyboard.press('Enter');
    await popup.locator('[data-role="assistant"]').last().filter({ hasText: '路径已复制到剪贴板。' }).waitFor({ timeout: 10_000 });
    expect(await call('cmd_clipboard_read_text')).toBe(path);
    expect(env.fake.requests).toEqual([]);
    await popup.screenshot({ path: join(shots, 'pointer-popup-file.png') });
    await popup.locator('[data-tune]').click();
    await popup.locator('[data-tune-panel] .kp-swatch').nth(1).click();
    await popup.screenshot({ path: join(shots, 'pointer-popup-tune.png') });
  });
});

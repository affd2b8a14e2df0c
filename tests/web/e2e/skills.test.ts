// The skills in a window of the program in browser mode: a dangerous skill node asks in the page's
// approval dialog and runs only when the user allows it,
// script nodes run in the program's sandbox worker and reach nothing, shell nodes run the shell.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { useProgramAndBrowser, watchCalls } from './harness';
import { useProbe } from './probe/serve';
import type { SkillsProbe } from './probe/skills';

const env = useProgramAndBrowser();
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const probe = useProbe(env, 'skills.ts');

// Counts every request and WebSocket upgrade that reaches it.
let counter: Server;
let counted = 0;
let base = '';
beforeAll(async () => {
  counter = createServer((_req, res) => {
    counted++;
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/javascript' }).end('self.x = 1;');
  });
  counter.on('upgrade', (_req, socket) => {
    counted++;
    socket.destroy();
  });
  await new Promise<void>((r) => counter.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(counter.address() as { port: number }).port}`;
});
afterAll(() => new Promise<void>((r) => counter.close(() => r())));

async function skillsPage(context: BrowserContext, before?: (page: Page) => void): Promise<Page> {
  await probe.serve(context);
  const page = await context.newPage();
  before?.(page);
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__skills' in window);
  return page;
}

type Outcome = { ok: true; value: unknown } | { ok: false; message: string };
function node(page: Page, path: string): Promise<Outcome> {
  return page.evaluate(
    (p) =>
      (window as unknown as { __skills: SkillsProbe }).__skills
        .runNode({ title: '删除文件', config: { actionType: 'system_skill', actionId: 'fs.delete', params: { path: p } } })
        .then((value) => ({ ok: true as const, value }), (e: Error) => ({ ok: false as const, message: e.message })),
    path,
  );
}
function script(page: Page, input: Record<string, unknown>): Promise<Outcome> {
  return page.evaluate(
    (i) =>
      (window as unknown as { __skills: SkillsProbe }).__skills.runScript(i).then(
        (value) => ({ ok: true as const, value }),
        (e: Error) => ({ ok: false as const, message: e.message }),
      ),
    input,
  );
}

describe('a dangerous skill node', () => {
  it('asks in the page: "拒绝" and Enter or Escape refuse, "允许执行" deletes the file', { timeout: 60_000 }, async () => {
    const context = await env.browser.newContext();
    const native: unknown[] = [];
    const page = await skillsPage(context, (p) => watchCalls(p, (cmd, args) => cmd === 'cmd_show_system_modal' && native.push(args)));
    const file = join(env.ob.home, 'remove-me.txt');
    writeFileSync(file, 'data');
    const dialog = page.locator('[data-modal="approval"]');
    const refused: Outcome = { ok: false, message: '[Gateway] 技能 fs.delete 执行失败: 用户拒绝了此操作。' };

    // The text, model-chosen path included, is shown as text, never as markup.
    const markup = join(env.ob.home, '<img src=x onerror="window.__hit=1">.txt');
    let run = node(page, markup);
    await dialog.waitFor();
    expect(await dialog.locator('.modal-title').textContent()).toBe('⚠️ 操作确认');
    expect(await dialog.locator('[data-approval-message]').textContent()).toBe(`即将删除「${markup}」，此操作不可逆，确定要继续吗？`);
    expect(await dialog.locator('img').count()).toBe(0);
    mkdirSync(shots, { recursive: true });
    // The probe mounts no window, so the start-up splash is taken away as a window's start does.
    await page.evaluate(() => document.getElementById('splash')?.remove());
    await page.screenshot({ path: join(shots, 'approval-dialog.png') });
    await dialog.getByRole('button', { name: '拒绝' }).click();
    expect(await run).toEqual(refused);
    await dialog.waitFor({ state: 'detached' });

    // Enter on the opened dialog refuses (the focus is on "拒绝"), and so does Escape.
    for (const key of ['Enter', 'Escape']) {
      run = node(page, file);
      await dialog.waitFor();
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('拒绝');
      await page.keyboard.press(key);
      expect(await run).toEqual(refused);
      expect(existsSync(file)).toBe(true);
    }

    // Tab then Enter allows it, as does a click.
    run = node(page, file);
    await dialog.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('拒绝');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    expect(await run).toEqual({ ok: true, value: { status: 'success', path: file, message: '已成功删除: ' + file } });
    expect(existsSync(file)).toBe(false);
    writeFileSync(file, 'data');
    run = node(page, file);
    await dialog.getByRole('button', { name: '允许执行' }).click();
    expect((await run).ok).toBe(true);
    expect(existsSync(file)).toBe(false);
    expect(native).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
    await context.close();
  });
});

describe('script nodes', () => {
  it('run in a worker with a policy of its own that reaches nothing', async () => {
    const res = await fetch(env.ob.base + '/sandbox/script_worker.js');
    expect(res.status).toBe(200);
    expect(res.headers.get('content-security-policy')).toBe("default-src 'none'; script-src 'unsafe-eval'");

    const context = await env.browser.newContext();
    const page = await skillsPage(context);
    // Every way out a script might try; each must fail before anything leaves the worker.
    const body = `
      const u = input.url;
      const tries = {
        fetch: () => fetch(u + '/fetch'),
        xhr: () => new Promise((ok, no) => { const x = new XMLHttpRequest(); x.onload = ok; x.onerror = no; x.open('GET', u + '/xhr'); x.send(); }),
        websocket: () => new Promise((ok, no) => { const w = new WebSocket(u.replace('http', 'ws') + '/ws'); w.onopen = ok; w.onerror = no; }),
        eventsource: () => new Promise((ok, no) => { const s = new EventSource(u + '/sse'); s.onopen = ok; s.onerror = no; }),
        importScripts: () => importScripts(u + '/import.js'),
        dynamicImport: () => import(u + '/module.js'),
        broadcast: () => new BroadcastChannel('orbitane-probe').postMessage('leak'),
        nestedWorker: () => new Worker(u + '/w.js'),
        locks: () => navigator.locks.request('orbitane-lock', () => 1),
        storage: () => navigator.storage.getDirectory(),
        indexedDB: () => indexedDB.open('x'),
        caches: () => caches.open('x'),
      };
      const out = {};
      for (const [k, f] of Object.entries(tries)) {
        try { await f(); out[k] = 'reached'; } catch (e) { out[k] = 'blocked'; }
      }
      return out;`;
    const r = await script(page, { script: body, url: base });
    expect(r.ok).toBe(true);
    const report = (r as { value: Record<string, string> }).value;
    expect(Object.entries(report).filter(([, v]) => v !== 'blocked')).toEqual([]);
    // The counter is reachable from the page itself: it is the worker that reaches nothing.
    await page.evaluate((u) => fetch(u + '/control', { mode: 'no-cors' }).then(() => undefined), base);
    expect(counted).toBe(1);
    await context.close();
  });

  it('end at their limit and refuse results that cannot be kept', { timeout: 30_000 }, async () => {
    const context = await env.browser.newContext();
    const page = await skillsPage(context);
    const failed = (m: string) => 'JavaScript 脚本执行失败：\n[Error] ' + m + '\n\n请检查您的脚本语法是否正确，并确保正确处理了 input 变量。';
    expect(await script(page, { script: 'return { sum: input.config.a + 1 }', config: { a: 41 } })).toEqual({ ok: true, value: { sum: 42 } });
    expect(await script(page, { script: 'for (;;) {}', config: { advancedConfig: { scriptTimeoutMs: 1500 } } })).toEqual({ ok: false, message: failed('JavaScript 脚本执行超时（2 秒）') });
    const fn = await script(page, { script: 'return { f() {} }' });
    expect(fn.ok).toBe(false);
    expect((fn as { message: string }).message).toMatch(/^JavaScript 脚本执行失败：\n\[Error\] \[DataCloneError\] /);
    const cyclic = await script(page, { script: 'const o = {}; o.o = o; return o;' });
    expect((cyclic as { message: string }).message).toContain('脚本返回值无法持久化，请返回可序列化的 JSON 数据: ');
    expect(await script(page, { script: 'return await fetch("/")' })).toMatchObject({ ok: false, message: expect.stringContaining('[TypeError]') });
    expect(await script(page, { script: 'return (' })).toMatchObject({ ok: false, message: expect.stringContaining('[SyntaxError]') });
    await context.close();
  });
});

describe('shell nodes', () => {
  it('run "cmd" in the system shell; PowerShell is not there', async () => {
    const context = await env.browser.newContext();
    const page = await skillsPage(context);
    expect(await script(page, { actionType: 'shell', command: 'cmd', script: 'printf hi' })).toEqual({ ok: true, value: 'hi' });
    expect(await script(page, { actionType: 'shell', command: 'cmd', script: 'printf "%s|%s" "$1" "$2"', args: ['a b', 'c'] })).toEqual({ ok: true, value: 'a b|c' });
    expect(await script(page, { actionType: 'shell', script: 'Get-Date' })).toEqual({
      ok: false,
      message: 'Shell 命令执行失败：\n[Error] cannot start pwsh: No such file or directory\n\n请确保目标命令在系统的 PATH 环境变量中，或已被加入安全白名单。',
    });
    await context.close();
  });
});

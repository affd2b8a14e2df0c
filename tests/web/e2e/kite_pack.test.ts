// Packing a flow's HTML output as a desktop mini-app, as a user does it from the workbench: the
// model writes a page that names another knowledge project, carries a chat key and points a picture
// at the program's own gateway; the package lands on the desktop without any of them.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const user = useUserWindows(env, 'pack-root');

beforeAll(async () => {
  mkdirSync(join(env.ob.home, 'Desktop'), { recursive: true });
  await user.main().evaluate(async () => {
    const nodes = [{ id: 'h1', title: '页面', config: { actionType: 'semantic', prompt: '写一个网页' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-pack-1', name: '小应用', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'PK1234' }) });
  });
});

const PAGE = [
  '<!DOCTYPE html><html><head><title>周报小应用</title>',
  "<script>window.__OB_APP_MANIFEST__ = {appName: '周报小应用', kbProjectId: 'kb_someone_else', version: '1.2.0',};</script>",
  "<script>window.__OB_CHAT_CONFIG__ = {model: 'fake-chat', apiKey: 'sk-must-not-travel'};</script>",
  '</head><body><h1>周报</h1><img src="http://127.0.0.1:9507/api/get_machine_code"><ob-ai-chat-bar></ob-ai-chat-bar></body></html>',
].join('\n');

describe('packing an HTML output', () => {
  it('puts a mini-app package on the desktop without the key, the other project or the local address', { timeout: 90_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer([PAGE]) }]));
    const page = await user.open('workbench.html', 'workbench-flow-pac', { flowId: 'flow-pack-1' }, '[data-workbench]');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('PK1234');
    await page.click('[data-action=run]');
    await page.waitForSelector('[data-node=h1][data-status=success]', { timeout: 30_000 });
    await page.click('[data-node=h1]');
    const file = page.locator('[data-visualizer=file] li', { hasText: 'output.html' });
    await file.waitFor({ timeout: 10_000 });

    const seen: string[] = [];
    page.on('console', (m) => seen.push(m.text()));
    await file.locator('[data-action=pack-kite]').click();
    const dialog = page.locator('[data-modal=pack-kite]');
    await expect.poll(() => dialog.locator('[data-field=with-project]').textContent()).toContain('kb_someone_else');
    expect(await dialog.locator('[data-field=with-project] input').isChecked()).toBe(false);
    await dialog.locator('[data-field=app-name]').fill('周报小应用');
    await page.screenshot({ path: join(shots, 'workbench-pack-kite.png') });
    await dialog.locator('[data-action=start-pack]').click();
    await expect.poll(() => dialog.locator('[data-field=progress]').textContent()).toMatch(/正在/);
    await page.screenshot({ path: join(shots, 'workbench-pack-kite-progress.png') });
    await expect
      .poll(() => page.evaluate(() => document.body.textContent), { timeout: 20_000 })
      .toContain('打包成功！已在桌面生成 周报小应用.kite')
      .catch((e: Error) => {
        throw new Error(e.message + '\n' + seen.filter((l) => l.includes('VisualizerFile') || l.includes('Bundler')).join('\n'));
      });
    expect(await dialog.count()).toBe(0);

    const kite = join(env.ob.home, 'Desktop', '周报小应用.kite');
    expect(existsSync(kite)).toBe(true);
    const entries = execFileSync('unzip', ['-Z1', kite], { encoding: 'utf8' }).split('\n').filter(Boolean);
    expect(entries.some((e) => e.startsWith('data/'))).toBe(false);
    const manifest = JSON.parse(execFileSync('unzip', ['-p', kite, 'manifest.json'], { encoding: 'utf8' }));
    expect(manifest).toMatchObject({ ob_version: '1.0', template: 'epub-reader', appName: '周报小应用', manifest: { kbProjectId: 'kb_someone_else', version: '1.2.0', model: 'fake-chat' } });
    const html = execFileSync('unzip', ['-p', kite, 'index.html'], { encoding: 'utf8' });
    expect(html + JSON.stringify(manifest)).not.toContain('sk-must-not-travel');
    expect(html).toContain('src="http://127.0.0.1:9507/api/get_machine_code"');
    expect(html).toContain('[Orbitane SDK]');
    // No temporary picture folder is left behind.
    const local = join(env.ob.home, '.local/share/com.korv.orbitane');
    expect(existsSync(local) ? readdirSync(local).filter((n) => n.startsWith('temp_assets_')) : []).toEqual([]);
    await page.close();
  });
});

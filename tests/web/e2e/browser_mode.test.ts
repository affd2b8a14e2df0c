// Browser mode as a user without a display meets it: the pages' settings kept by the program, so a
// restart on another port in a fresh browser finds them; a flow's icon chosen in the page's own
// chooser (no system dialog can be shown) and shown by its path through the asset route.
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startOrbitane } from './harness';
import { useProbe } from './probe/serve';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
    __choose: (mode: 'open' | 'save', options: Record<string, unknown>) => Promise<string | string[] | null>;
  }
}

const SHOTS = process.env.ORBITANE_SHOTS ?? '';
const shot = (page: Page, name: string) => (SHOTS ? page.screenshot({ path: join(SHOTS, name + '.png') }).then(() => undefined) : Promise.resolve());

// A w x h PNG of one colour; `rgb` null: every pixel a random one (a picture that compresses badly).
function png(w: number, h: number, rgb: [number, number, number] | null): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  const row = () => Buffer.concat([Buffer.from([0]), rgb ? Buffer.from(Array.from({ length: w }, () => rgb).flat()) : randomBytes(w * 3)]);
  const raw = Buffer.concat(Array.from({ length: h }, row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', head), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const env = useFakeProviderProgram();

describe('the local storage of browser mode', () => {
  it('is kept by the program: a restart on another port in a fresh browser finds it', { timeout: 60_000 }, async () => {
    const home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-web-keep-'));
    try {
      let ob = await startOrbitane([], home);
      let context = await env.browser.newContext();
      let page = await context.newPage();
      await page.goto(ob.page('tray.html', 'tray'));
      const kept = page.waitForResponse((r) => r.url().endsWith('/__storage') && r.status() === 204);
      await page.evaluate(() => {
        localStorage.setItem('e2e-theme', 'dark');
        for (let i = 0; i < 200; i++) localStorage.setItem('e2e-burst', String(i));
        localStorage.setItem('e2e-gone', 'x');
        localStorage.removeItem('e2e-gone');
      });
      await kept;
      const firstPort = new URL(ob.base).port;
      await context.close();
      await ob.stop();

      ob = await startOrbitane([], home);
      expect(new URL(ob.base).port).not.toBe(firstPort);
      context = await env.browser.newContext();
      page = await context.newPage();
      // Another origin, an empty browser storage: the page starts from what the program kept.
      await page.goto(ob.page('tray.html', 'tray'));
      expect(await page.evaluate(() => [localStorage.getItem('e2e-theme'), localStorage.getItem('e2e-burst'), localStorage.getItem('e2e-gone')])).toEqual(['dark', '199', null]);
      expect(await page.evaluate(() => document.getElementById('__orbitane_storage'))).toBeNull();
      await context.close();
      await ob.stop();
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('a flow icon without a display', () => {
  const user = useUserWindows(env, 'bm-root');

  beforeAll(async () => {
    const pics = join(env.ob.home, 'pics');
    mkdirSync(pics, { recursive: true });
    // Wider than the 1920 pixels a kept picture may have: shrunk when chosen.
    writeFileSync(join(pics, 'wide.png'), png(4000, 40, null));
    writeFileSync(join(pics, 'notes.txt'), 'not a picture');
    mkdirSync(join(pics, 'empty'), { recursive: true });
    await user.main().evaluate(async () => {
      await window.__run.flows.upsertFlow({ id: 'flow-bm-1', name: '图标', icon: 'ph:note', canvas_data: JSON.stringify({ nodes: [] }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'BM1234' }) });
    });
  });

  const openFlow = async () => {
    const page = await user.open('flow-editor.html', 'flow-editor-flow-bm-', { flowId: 'flow-bm-1' }, '[data-flow-editor]');
    await expect.poll(() => page.textContent('[data-flow-header]'), { timeout: 10_000 }).toContain('ID: BM1234');
    return page;
  };

  it('is chosen in the page chooser and shown by its path', { timeout: 60_000 }, async () => {
    const page = await openFlow();
    await page.click('[data-action=icon]');
    const chooser = page.locator('[data-file-chooser]');
    await chooser.waitFor();
    expect(await page.textContent('[data-file-chooser] .fch-title')).toBe('选择工作流图标');
    // Home first; the folder opened by keyboard: arrows to it, Enter.
    await page.locator('[data-entry="pics"]').waitFor();
    await page.click('[data-entry="pics"]');
    await page.keyboard.press('Enter');
    await page.locator('[data-entry="wide.png"]').waitFor();
    expect(await page.$$eval('[data-entry]', (rows) => rows.map((r) => r.getAttribute('data-entry')))).toEqual(['empty', 'wide.png']);
    await shot(page, 'chooser-open');
    // An empty folder says so; Backspace goes back up.
    await page.dblclick('[data-entry="empty"]');
    await page.locator('[data-chooser-empty]').waitFor();
    await shot(page, 'chooser-empty');
    await page.keyboard.press('Backspace');
    await page.locator('[data-entry="wide.png"]').waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await chooser.waitFor({ state: 'detached' });

    const img = page.locator('[data-action=icon] img');
    await img.waitFor();
    expect(await img.getAttribute('src')).toMatch(/\/__asset\/.*\?token=/);
    await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth), { timeout: 10_000 }).toBe(1920);
    await shot(page, 'flow-icon');
    await page.close();
  });

  it('Escape cancels the chooser and leaves the icon as it was', { timeout: 30_000 }, async () => {
    const page = await openFlow();
    const src = () => page.evaluate(() => document.querySelector('[data-action=icon] img')?.getAttribute('src') ?? null);
    const before = await src();
    expect(before).toMatch(/\/__asset\//);
    await page.click('[data-action=icon]');
    await page.locator('[data-file-chooser]').waitFor();
    await page.locator('[data-chooser-list] [data-entry]').first().waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-file-chooser]').waitFor({ state: 'detached' });
    expect(await src()).toBe(before);
    await page.close();
  });
});

describe('the page chooser', () => {
  const probe = useProbe(env, 'chooser.ts');

  it('saves under a typed name, warns before replacing, and shows a folder it cannot open', { timeout: 60_000 }, async () => {
    const out = join(env.ob.home, 'out');
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, 'report.pdf'), 'old');
    const context = await env.browser.newContext({ viewport: { width: 900, height: 640 } });
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__choose' in window);
    // The probe has no page that ends the start-up splash.
    await page.evaluate(() => document.getElementById('splash')?.remove());

    const saved = page.evaluate((at) => window.__choose('save', { defaultPath: at + '/report.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] }), out);
    await page.locator('[data-chooser-name]').waitFor();
    await page.locator('[data-entry="report.pdf"]').waitFor();
    // The name is proposed with its stem selected: typing replaces the stem.
    await page.keyboard.type('weekly');
    expect(await page.inputValue('[data-chooser-name]')).toBe('weekly.pdf');
    await page.fill('[data-chooser-name]', 'report.pdf');
    await page.keyboard.press('Enter');
    await page.locator('.fch-warn').waitFor();
    await shot(page, 'chooser-save-replace');
    await page.keyboard.press('Enter');
    expect(await saved).toBe(join(out, 'report.pdf'));

    const missing = page.evaluate(() => window.__choose('open', { defaultPath: '/no/such/folder', multiple: true }));
    await page.locator('[data-chooser-error]').waitFor();
    expect(await page.textContent('[data-chooser-error]')).toContain('无法打开此文件夹');
    await shot(page, 'chooser-error');
    await page.click('.fch-place');
    await page.locator('[data-entry="out"]').waitFor();
    await page.click('text=取消');
    expect(await missing).toBeNull();
    await context.close();
  });
});

// The PDF reader in a window of the program: text comes out of its worker, and a page with almost
// no text is drawn on a canvas and read back by the system's OCR; pictures are shrunk and icons
// rounded on the page's canvas.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';
import type { ParsersProbe } from './probe/parsers';
import { makePdf } from '../unit/support/documents';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'parsers.ts', false);
let page: Page;
let context: BrowserContext;
const errors: string[] = [];

beforeAll(async () => {
  context = await env.browser.newContext();
  await probe.serve(context);
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__parsers' in window);
});

const parse = (on: Page, path: string) => on.evaluate((p) => (window as unknown as { __parsers: ParsersProbe }).__parsers.pdf(p), path);

describe('PDF documents in a window', () => {
  it('reads structured text through the reader\'s worker', { timeout: 60_000 }, async () => {
    const body = ['Revenue grew in every region this quarter.', 'Costs stayed flat against the plan.', 'The outlook for next year is steady.'];
    const path = join(env.ob.home, 'report.pdf');
    writeFileSync(path, makePdf([[{ text: 'Quarterly Report', size: 24, y: 740 }, ...body.map((text, i) => ({ text, size: 12, y: 700 - i * 14 }))]]));
    const text = await parse(page, path);
    expect(text, errors.join('\n')).toBe('--- Page 1 ---\n# Quarterly Report\n\n' + body.join('\n') + '\n\n');
    expect(await page.evaluate(() => (window as unknown as { __parsers: ParsersProbe }).__parsers.inWorker())).toBe(true);
  });

  it('draws a page without enough text and reads it by OCR', { timeout: 90_000 }, async () => {
    const path = join(env.ob.home, 'scan.pdf');
    writeFileSync(path, makePdf([[{ text: 'HELLO WORLD', size: 60, y: 600 }]]));
    const text = await parse(page, path);
    expect(text, errors.join('\n')).toMatch(/^--- Page 1 ---\n\[OCR Result\]\n/);
    expect(text).not.toContain('[OCR Failed for this page]');
    expect(text).toMatch(/HELLO\s*WORLD/);
  });

  it('answers at once when the reader\'s worker cannot start, and the next document starts a new one', { timeout: 60_000 }, async () => {
    const path = join(env.ob.home, 'report.pdf');
    const other = await context.newPage();
    let refuse = true;
    await other.route('**/__probe/assets/*.mjs', (r) => (refuse ? r.fulfill({ status: 404 }) : r.fallback()));
    await other.goto(env.ob.page('probe.html', 'main'));
    await other.waitForFunction(() => '__parsers' in window);
    await expect(parse(other, path)).rejects.toThrow('无法解析 PDF 文档: PDF 读取组件未能启动');
    refuse = false;
    expect(await parse(other, path)).toContain('# Quarterly Report');
    await other.close();
  });
});

describe('pictures in a window', () => {
  it('shrinks a wide picture to 1920 pixels a side and rounds an icon to 256 with clear corners', { timeout: 60_000 }, async () => {
    expect(await page.evaluate(() => (window as unknown as { __parsers: ParsersProbe }).__parsers.compress(4000, 1000))).toEqual({ width: 1920, height: 480, smaller: true, type: 'image/png' });
    const icon = await page.evaluate(([a, b]) => (window as unknown as { __parsers: ParsersProbe }).__parsers.roundIcon(a, b), [join(env.ob.home, 'pic.png'), join(env.ob.home, 'icon.png')] as const);
    expect(icon).toEqual({ width: 256, height: 256, corner: 0, centre: 255 });
  });
});

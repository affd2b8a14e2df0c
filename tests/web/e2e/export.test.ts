// The document exporters in a window of the program: a Chinese PDF with the font the program
// serves, a Word file whose chart the page draws, and the page's download when there is no dialog.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import JSZip from 'jszip';
import type { BrowserContext, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { imageServer, TINY_PNG } from '../unit/support/export_host';
import { routeCalls, useProgramAndBrowser } from './harness';
import type { ExportProbe } from './probe/export';
import { useProbe } from './probe/serve';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'export.ts', false);
let context: BrowserContext;
let page: Page;
let out: string;

beforeAll(async () => {
  out = join(env.ob.home, 'exports');
  mkdirSync(out, { recursive: true });
  context = await env.browser.newContext({ acceptDownloads: true });
  await probe.serve(context);
  // The system dialog cannot open here: the page saves through its own download.
  await routeCalls(context, (cmd) => (cmd === 'plugin:dialog|save' ? { error: 'the dialog is not available' } : undefined));
  page = await context.newPage();
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__export' in window);
});

// Calls an exporter of the page's facade by name.
function run(name: 'generatePdf' | 'generateWordDoc' | 'generateMarkdown', ...args: unknown[]): Promise<string | null> {
  return page.evaluate(({ name, args }) => {
    const x = (window as unknown as { __export: ExportProbe }).__export.exporters as unknown as Record<string, (...a: unknown[]) => Promise<string | null>>;
    return x[name](...args);
  }, { name, args });
}

describe('export in a window', () => {
  it('writes a Chinese PDF with the served font embedded', async () => {
    const path = await run('generatePdf', '# 年度报告\n\n中文段落与 English text。', 'report', 'modern', null, out);
    expect(path).toBe(join(out, 'report.pdf'));
    const fonts = execFileSync('pdffonts', [path!], { encoding: 'utf8' });
    expect(fonts).toMatch(/CID TrueType\s+Identity-H\s+yes\s+\w+\s+yes/);
    expect(execFileSync('pdftotext', ['-f', '2', '-l', '2', path!, '-'], { encoding: 'utf8' })).toContain('中文段落与 English text。');
  });

  it('places an image of another site, fetched through the shell', async () => {
    const images = await imageServer(TINY_PNG);
    try {
      const path = await run('generateWordDoc', `![logo](${images.base}/png)\n\n![](${images.base}/gone.png)`, 'image', 'edu_v1', null, out);
      const zip = await JSZip.loadAsync(readFileSync(path!));
      expect(Object.keys(zip.files).filter((f) => f.startsWith('word/media/'))).toHaveLength(1);
      expect(await zip.file('word/document.xml')!.async('string')).toContain('⚠ 图片加载失败: ' + `${images.base}/gone.png`.slice(0, 50));
    } finally {
      await images.close();
    }
  });

  it('draws a chart block into the Word file', async () => {
    const md = '# 销量\n\n```json\n{"type":"chart","chartType":"pie","title":"占比","chartData":[{"label":"甲","value":3},{"label":"乙","value":1}]}\n```\n';
    const path = await run('generateWordDoc', md, 'chart', 'biz_v1', null, out);
    const zip = await JSZip.loadAsync(readFileSync(path!));
    const media = Object.keys(zip.files).filter((f) => f.startsWith('word/media/'));
    expect(media).toHaveLength(1);
    const png = await zip.file(media[0])!.async('uint8array');
    const dv = new DataView(png.buffer, png.byteOffset);
    expect([dv.getUint32(16), dv.getUint32(20)]).toEqual([1600, 1000]);
  });

  it('downloads through the page when the dialog cannot be used', async () => {
    const [download, answer] = await Promise.all([page.waitForEvent('download'), run('generateMarkdown', '# 笔记\n', '../../notes')]);
    expect(answer).toBe('BrowserDownload://notes.md');
    expect(download.suggestedFilename()).toBe('notes.md');
    expect(readFileSync(await download.path())).toEqual(Buffer.from('# 笔记\n'));
    const notices = await page.evaluate(() => (window as unknown as { __export: ExportProbe }).__export.notices);
    expect(notices.at(-1)).toEqual({ message: '导出成功 (浏览器模式)!', kind: 'success' });
  });
});

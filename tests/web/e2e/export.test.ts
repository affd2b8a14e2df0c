// The document exporters in a window of the program: a Chinese PDF with the font the program
// serves, a Word file with the pictures the backend may fetch and whose chart the page draws, and
// the page's download when there is no dialog.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import JSZip from 'jszip';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { TINY_PNG } from '../unit/support/export_host';
import { launchChromium, routeCalls, startOrbitane, type Orbitane } from './harness';
import type { ExportProbe } from './probe/export';
import { useProbe } from './probe/serve';

// The pictures' server listens on 127.8.0.1, which the test's name for it maps to and only this
// program's settings admit, and on 127.0.0.1 at the same port, which is refused like any other
// address of this machine.
const PICTURES = 'pictures.export.test';
const env = {} as { ob: Orbitane; browser: Browser };
const asked: string[] = [];
const servers: Server[] = [];
let port = 0;
beforeAll(async () => {
  const serve = (host: string) =>
    new Promise<Server>((resolve) => {
      const s = createServer((req, res) => {
        asked.push(host + req.url);
        if (req.url !== '/png') return void res.writeHead(404).end('missing');
        res.writeHead(200, { 'content-type': 'image/png' });
        res.end(TINY_PNG);
      });
      s.listen(port, host, () => resolve(s));
    });
  servers.push(await serve('127.8.0.1'));
  port = (servers[0].address() as AddressInfo).port;
  servers.push(await serve('127.0.0.1'));
  env.ob = await startOrbitane([`--resolve=${PICTURES}:${port}:127.8.0.1`, `--admit-address=127.8.0.1:${port}`]);
  env.browser = await launchChromium();
});
afterAll(async () => {
  await env.browser?.close();
  await env.ob?.stop();
  for (const s of servers) s.close();
});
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

  it('places a picture the backend fetched from a public address, and refuses this machine\'s', async () => {
    const named = `http://${PICTURES}:${port}`;
    const local = [`http://127.0.0.1:${port}/png`, `http://localhost:${port}/png`, `http://[::ffff:127.0.0.1]:${port}/png`];
    const md = [`![logo](${named}/png)`, `![](${named}/gone.png)`, ...local.map((u) => `![](${u})`)].join('\n\n');
    const path = await run('generateWordDoc', md, 'image', 'edu_v1', null, out);
    const zip = await JSZip.loadAsync(readFileSync(path!));
    expect(Object.keys(zip.files).filter((f) => f.startsWith('word/media/'))).toHaveLength(1);
    const doc = await zip.file('word/document.xml')!.async('string');
    for (const u of [`${named}/gone.png`, ...local]) expect(doc).toContain('⚠ 图片加载失败: ' + u.slice(0, 50));
    expect(asked).toEqual(['127.8.0.1/png', '127.8.0.1/gone.png']);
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

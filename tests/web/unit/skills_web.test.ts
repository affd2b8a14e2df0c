// @vitest-environment happy-dom
// The web content skills over a loopback site standing in for public ones: the program's HTTP
// fetch and rendering browser are played by requests to it (the rendering browser gets the page
// as its script would leave it), the visible browser's screenshot and OCR by a recorded screen.
import { createServer, get as httpGet, type Server } from 'node:http';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { DangerApprovals } from '../../../web/skills/approvals';
import { webSkills } from '../../../web/skills/families/web_fetch';
import { extractPage, toMarkdown } from '../../../web/skills/families/web_extract';
import { SkillGateway } from '../../../web/skills/gateway';
import type { Invoke } from '../../../web/skills/interop';
import { SkillRegistry } from '../../../web/skills/registry';
import { SuspendManager } from '../../../web/skills/suspend';
import { ManualClock, RecordingLog } from './support/memory_desktop';

const para = (n: number, word = '这是一段用于测试的正文内容，讲述了一件事情的经过。') => Array.from({ length: n }, (_, i) => '<p>' + word + i + '</p>').join('\n');

const portalLinks = Array.from({ length: 30 }, (_, i) => `<li><a href="/news/2024/${i}.html">今日要闻第${i}条：城市交通出现新变化</a></li>`).join('');
const PAGES: Record<string, string> = {
  '/spa': '<html><head><title>App</title></head><body><div id="app"></div><script src="/main.js"></script><noscript>请启用脚本以使用本应用程序，本页面需要脚本支持才能正常显示全部内容。</noscript></body></html>',
  '/spa?rendered': `<html><head><title>Rendered App</title></head><body><main><h1>Rendered</h1>${para(12)}</main></body></html>`,
  '/captcha': `<html><head><title>安全验证</title></head><body><p>请完成人机验证后继续访问。</p><p>${'为了保护网站安全，我们需要确认您不是机器人。'.repeat(12)}</p></body></html>`,
  '/portal': `<html><head><title>新闻门户</title></head><body><nav><a href="/">首页</a></nav><ul>${portalLinks}</ul><footer>版权所有</footer></body></html>`,
  '/feed.xml': `<?xml version="1.0"?><rss version="2.0"><channel><title>示例频道</title>${Array.from({ length: 6 }, (_, i) => `<item><title>条目标题${i}</title><link>https://example.org/i/${i}</link><pubDate>Mon, 0${i + 1} Jan 2024 00:00:00 GMT</pubDate><description>&lt;b&gt;摘要&lt;/b&gt;内容${i}，这里有更多的说明文字。</description></item>`).join('')}</channel></rss>`,
  '/article': `<html><head><title>x</title><script type="application/ld+json">${JSON.stringify({
    '@context': 'https://schema.org',
    '@graph': [{ '@type': 'NewsArticle', headline: '结构化标题', author: [{ name: '张三' }, { name: '李四' }], publisher: { name: '示例日报' }, datePublished: '2024-05-01', articleBody: '正文'.repeat(150) }],
  })}</script></head><body><p>短</p></body></html>`,
  '/long': `<html><head><title>Long</title></head><body><article>${para(100)}</article></body></html>`,
};

let server: Server;
let origin = '';
let calls: { cmd: string; args: Record<string, any> }[];
let ocrText: string;
let existing: Set<string>;
let gateway: SkillGateway;

// Public names of the stand-in site: every host answers from the loopback server.
const local = (url: string) => origin + new URL(url).pathname + new URL(url).search;

// Node's own client: the page environment's fetch would apply a page's origin rules.
function get(url: string): Promise<string> {
  return new Promise((resolve, reject) => {
    httpGet(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d: string) => (body += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(body) : reject(new Error('HTTP ' + res.statusCode + ': ' + body))));
    }).on('error', reject);
  });
}

const backend = async (cmd: string, args: Record<string, any> = {}): Promise<unknown> => {
  calls.push({ cmd, args });
  switch (cmd) {
    case 'proxy_http_get':
      expect(args.headers['User-Agent']).toContain('Mozilla/5.0');
      expect(args.publicOnly).toBe(true);
      return get(local(args.url));
    case 'fetch_rendered_html': {
      const u = new URL(args.url);
      return get(origin + u.pathname + (u.pathname === '/spa' ? '?rendered' : ''));
    }
    case 'open_local_application':
      return 'Opened via URI Protocol: ' + args.path;
    case 'take_screenshot':
      return { path: '/tmp/shot.png', x: 0, y: 0, width: 10, height: 10, scale_factor: 1 };
    case 'fs_exists':
      return existing.has(args.path);
    case 'fs_download_file':
      existing.add(args.targetPath);
      return null;
  }
  throw new Error('unexpected ' + cmd);
};

beforeAll(async () => {
  server = createServer((req, res) => {
    const page = PAGES[req.url ?? ''];
    if (!page) return res.writeHead(404).end('not found');
    res.writeHead(200, { 'Content-Type': req.url?.endsWith('.xml') ? 'application/xml' : 'text/html; charset=utf-8' }).end(page);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  origin = 'http://127.0.0.1:' + (server.address() as { port: number }).port;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

beforeEach(() => {
  calls = [];
  ocrText = '';
  existing = new Set(['/home/me/下载/report.pdf']);
  const clock = new ManualClock();
  const log = new RecordingLog();
  const registry = new SkillRegistry(log);
  const invoke = backend as unknown as Invoke;
  const screen = { captureScreen: async (app?: string | null) => ({ success: true as const, path: '/tmp/shot-' + app + '.png', metadata: { x: 0, y: 0, width: 1, height: 1, scale_factor: 1 } }) };
  for (const s of webSkills({ invoke, log }, {
    screen,
    ocr: { extractText: async () => ocrText },
    callDynamic: (name, payload) => gateway.callDynamic(name, payload),
    sleep: async () => {},
    now: () => 1234,
    downloadsDir: async () => '/home/me/下载',
    saveRoots: async () => ['/home/me/文档', '/home/me/.local/share/orbitane'],
  })) registry.register(s);
  registry.markInitialized();
  gateway = new SkillGateway({ registry, suspend: new SuspendManager(clock, log), approvals: new DangerApprovals({ showModal: async () => true }, clock, log), initSkills: () => {}, clock, log });
});

async function fetched(url: string, more: Record<string, unknown> = {}) {
  const r = await gateway.invoke({ actionId: 'web.fetch_content', payload: { url, ...more } });
  expect(r.status, JSON.stringify(r.error)).toBe('success');
  return r.data as Record<string, any>;
}

describe('web.fetch_content through the four levels', () => {
  it('takes a static page at the first level and cuts it at maxLength', async () => {
    const r = await fetched('https://site.example.com/long', { maxLength: 1000 });
    expect(r).toMatchObject({ method: 'HTTP 直接抓取', extractionType: 'readable_dom', truncated: true, contentLength: r.content.length, acquisitionPlaybook: 'browser.web_content_acquisition', acquisitionPlaybookVersion: '1.1.0' });
    expect(r.content).toMatch(/^[\s\S]{1000}\n\n\.\.\. \(内容已截断，原始长度: \d+ 字符\) \.\.\.$/);
  });

  it('falls to the rendering browser for the empty shell of a script page', async () => {
    const r = await fetched('https://app.example.com/spa');
    expect(r.method).toBe('Headless 浏览器渲染 (降级)');
    expect(r.title).toBe('Rendered App');
    expect(r.content).toContain('# Rendered');
  });

  it('reads a captcha page from the visible browser by OCR', async () => {
    ocrText = '验证页面上的文字：'.repeat(20);
    const r = await fetched('https://guarded.example.com/captcha');
    expect(r).toMatchObject({ method: '浏览器截屏+OCR (降级)', extractionType: 'visible_browser_ocr', content: ocrText });
    expect(calls.find((c) => c.cmd === 'open_local_application')?.args.path).toBe('https://guarded.example.com/captcha');
  });

  it('fails naming every level when nothing comes out', async () => {
    const r = await gateway.invoke({ actionId: 'web.fetch_content', payload: { url: 'https://guarded.example.com/captcha' } });
    expect(r.status).toBe('failed');
    expect(r.error?.message.split('\n')).toEqual([
      '网页内容获取失败（四级降级均失败）。',
      'URL: https://guarded.example.com/captcha',
      'Level 1: HTTP 直接抓取 — 无有效内容',
      'Level 2: Headless 浏览器渲染 — 无有效内容',
      'Level 3: 浏览器截屏+OCR — 内容质量不足',
      'Level 4: VLM 视觉分析 — 未能提取内容',
    ]);
  });

  it('digests a news portal, reads a feed and a structured article', async () => {
    const portal = await fetched('https://news.example.com/portal');
    expect(portal.contentQuality).toBe('complete');
    expect(portal.structuredNewsItemCount).toBe(30);
    expect(portal.content).toContain('## 页面候选新闻标题');
    expect(portal.content).toContain('[今日要闻第0条：城市交通出现新变化](https://news.example.com/news/2024/0.html)');
    const feed = await fetched('https://news.example.com/feed.xml');
    expect(feed).toMatchObject({ extractionType: 'feed', title: '示例频道', structuredNewsItemCount: 6 });
    expect(feed.content).toContain('### 1. 条目标题0\n来源: https://example.org/i/0\n时间: Mon, 01 Jan 2024 00:00:00 GMT\n摘要 内容0，这里有更多的说明文字。\n### 2. 条目标题1');
    const article = await fetched('https://news.example.com/article');
    expect(article.extractionType).toBe('jsonld_article');
    expect(article.content.startsWith('# 结构化标题\n- 来源：示例日报\n- 作者：张三, 李四\n- 时间：2024-05-01')).toBe(true);
  });

  it.each([
    ['http://127.0.0.1:8080/api/get_machine_code'],
    ['http://169.254.169.254/latest/meta-data'],
    ['http://[::1]/'],
    ['http://192.168.1.1/'],
    ['http://localhost/'],
  ])('refuses %s before any request', async (url) => {
    const r = await gateway.invoke({ actionId: 'web.fetch_content', payload: { url } });
    expect(r.error?.message).toBe('拒绝访问本机或内网地址: "' + url + '"');
    expect(calls).toEqual([]);
  });

  it('refuses an address that is no web address', async () => {
    const r = await gateway.invoke({ actionId: 'web.fetch_content', payload: { url: 'file:///etc/passwd' } });
    expect(r.error?.message).toBe('无效的 URL: "file:///etc/passwd"，必须以 http:// 或 https:// 开头');
  });
});

describe('web.multi_fetch and web.download', () => {
  it('fetches at most five addresses and reports each', async () => {
    const urls = ['https://a.example.com/long', 'http://10.0.0.1/', ...Array.from({ length: 5 }, () => 'https://b.example.com/long')];
    const r = await gateway.invoke({ actionId: 'web.multi_fetch', payload: { urls, maxLength: 300 } });
    const d = r.data as Record<string, any>;
    expect(d).toMatchObject({ status: 'success', totalUrls: 5, successCount: 4, failedCount: 1, message: '批量抓取完成: 4/5 成功' });
    expect(d.results[0].content).toHaveLength(300);
    expect(d.results[1]).toEqual({ url: 'http://10.0.0.1/', status: 'failed', error: '拒绝访问本机或内网地址: "http://10.0.0.1/"' });
  });

  it('saves into the downloads folder under a free name, and only into the allowed folders', async () => {
    const save = async (payload: Record<string, unknown>) => gateway.invoke({ actionId: 'web.download', payload });
    expect((await save({ url: 'https://files.example.com/x/report.pdf' })).data).toEqual({
      status: 'success', path: '/home/me/下载/report (2).pdf', url: 'https://files.example.com/x/report.pdf', message: '文件已下载并保存至: /home/me/下载/report (2).pdf',
    });
    expect((await save({ url: 'https://files.example.com/blob' })).data).toMatchObject({ path: '/home/me/下载/blob.bin' });
    expect((await save({ url: 'https://files.example.com/a', savePath: '/home/me/文档/a.zip' })).data).toMatchObject({ path: '/home/me/文档/a.zip' });
    expect(calls.filter((c) => c.cmd === 'fs_download_file')[0].args).toEqual({ id: 'web-download-1234', url: 'https://files.example.com/x/report.pdf', targetPath: '/home/me/下载/report (2).pdf', publicOnly: true });
    for (const savePath of ['/home/me/.config/autostart/x.desktop', '/home/me/文档/../.bashrc', 'relative.txt', '/etc/cron.d/x']) {
      expect((await save({ url: 'https://files.example.com/a', savePath })).error?.message).toBe('拒绝保存到 "' + savePath + '"：只能保存到下载文件夹或用户数据文件夹内');
    }
    expect((await save({ url: 'https://files.example.com/a', savePath: '/home/me/文档/a.zip' })).error?.message).toBe('目标文件已存在，未覆盖: /home/me/文档/a.zip');
    expect((await save({ url: 'http://127.0.0.1:9/x.bin' })).status).toBe('failed');
  });
});

describe('page extraction', () => {
  it('keeps a readable body over the page around it', () => {
    const html = `<html><head><title>T</title></head><body><nav>${'<a href="/x">菜单链接</a>'.repeat(30)}</nav><article><h1>标题</h1>${para(10)}</article></body></html>`;
    const x = extractPage(html, 'https://e.example.com/')!;
    expect(x.extractionType).toBe('readable_dom');
    expect(x.markdown.startsWith('# 标题')).toBe(true);
    expect(x.markdown).not.toContain('菜单链接');
    expect(toMarkdown(html.slice(html.indexOf('<nav>'), html.indexOf('</nav>')))).toContain('菜单链接');
  });
});

// Web content skills: a page's content through four levels of growing cost (plain HTTP, a
// rendering browser, the visible browser read by OCR, a vision model over its screenshot), several
// pages at once, and file downloads. Addresses a model or a page chose reach only public hosts.
import { publicUrl } from '../../flow/public_address';
import type { SkillName } from '../catalogue';
import type { ScreenService } from '../interop/screen_service';
import { SkillCategory, errorMessage, type BuiltinSkill, type SkillPayload, type SkillResult } from '../types';
import type { SkillHost } from './host';
import { splitExtension } from './fs_paths';
import { extractPage, type ExtractionType } from './web_extract';

const TAG = 'WebSkills';

export const ACQUISITION_PLAYBOOK = {
  id: 'browser.web_content_acquisition',
  name: '网页内容综合获取',
  version: '1.1.0',
  visibleFallbackMinContentLength: 120,
  stages: [
    { id: 'http_static_extract', name: 'HTTP 静态抓取 + 多提取器解析', intrusive: false, cost: 'low', timeoutMs: 12_000 },
    { id: 'headless_render_extract', name: 'Headless 浏览器渲染 + 多提取器解析', intrusive: false, cost: 'medium', timeoutMs: 12_000 },
    { id: 'visible_browser_ocr', name: '可见浏览器截图 + OCR', intrusive: true, cost: 'medium', timeoutMs: 12_000 },
    { id: 'visual_language_model', name: '截图视觉模型理解', intrusive: false, cost: 'high', timeoutMs: 20_000 },
  ],
} as const;

export const BROWSER_HEADERS = {
  'User-Agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  Accept: 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8',
  'Accept-Language': 'zh-CN,zh;q=0.9,en;q=0.8',
};

const MIN_OCR_TEXT = 100;
const DEFAULT_MAX_LENGTH = 50_000;
const MULTI_MAX_LENGTH = 20_000;
const MULTI_MAX_URLS = 5;
const BROWSER_SETTLE_MS = 5_000;

const VLM_PROMPT = (url: string) =>
  [
    '你正在分析一个网页截图。请提取页面中所有可见的有意义内容。',
    '',
    '提取规则：',
    '1. 如果页面包含数据列表/表格（如航班、商品、价格），请整理为 Markdown 表格格式',
    '2. 如果页面是错误页面（404/500/验证码/登录页），请明确说明页面状态',
    '3. 只提取截图中实际可见的内容，绝对不要编造或补充不存在的数据',
    '4. 保留页面中的关键信息：标题、正文、价格、日期、链接文字等',
    '5. 忽略导航栏、广告、页脚等非核心内容',
    '',
    '该截图来自 URL: ' + url,
  ].join('\n');

interface Acquired {
  content: string;
  title: string;
  extractionType: ExtractionType | 'visible_browser_ocr' | 'visual_language_model';
  quality: 'complete' | 'partial';
  newsItemCount: number;
  notes: string[];
  fallback?: string;
}

export interface WebSkillDeps {
  screen: Pick<ScreenService, 'captureScreen'>;
  ocr: { extractText(imagePath: string): Promise<string> };
  // Another skill through the gateway (the vision model).
  callDynamic: (name: SkillName, payload: SkillPayload) => Promise<SkillResult>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  downloadsDir: () => Promise<string>;
  // Folders besides the downloads folder a download may be saved in (the user's data folder).
  saveRoots: () => Promise<string[]>;
}

// A public http(s) address, or the refusal. Loopback, link-local and private hosts are this
// machine's or the local network's: no address a model or a page wrote may reach them. The
// program's fetch and download check again where a name resolves to (and redirects).
function checkedUrl(value: unknown): string {
  const url = typeof value === 'string' ? value.trim() : '';
  if (!/^https?:\/\//i.test(url)) throw new Error('无效的 URL: "' + url + '"，必须以 http:// 或 https:// 开头');
  if (!publicUrl(url)) throw new Error('拒绝访问本机或内网地址: "' + url + '"');
  return url;
}

function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

const normalRoot = (p: string) => p.replace(/\/+$/, '');

// The folder parts of an absolute path with "." and ".." applied; null when ".." leaves the root.
function normalPath(path: string): string | null {
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(part);
  }
  return '/' + parts.join('/');
}

export function webSkills(host: SkillHost, deps: WebSkillDeps): BuiltinSkill[] {
  const warn = (m: string) => host.log.warn(TAG, m);

  const level1 = async (url: string): Promise<Acquired | null> => {
    try {
      const html = String(await host.invoke('proxy_http_get', { url, headers: BROWSER_HEADERS, publicOnly: true }));
      if (html.length < 100) return null;
      const x = extractPage(html, url, warn);
      // Under 200 characters: the empty shell of a page its scripts fill in.
      if (!x || x.markdown.length < 200) return null;
      return { content: x.markdown, title: x.title, extractionType: x.extractionType, quality: x.quality, newsItemCount: x.newsItemCount, notes: x.notes };
    } catch (e) {
      host.log.info(TAG, '[Level 1] ' + ACQUISITION_PLAYBOOK.stages[0].name + ' 失败: ' + errorMessage(e));
      return null;
    }
  };

  const level2 = async (url: string): Promise<Acquired | null> => {
    try {
      const html = String(await host.invoke('fetch_rendered_html', { url, timeoutSecs: 10 }));
      if (html.length < 100) return null;
      const x = extractPage(html, url, warn);
      if (!x || x.markdown.length < 50) return null;
      return { content: x.markdown, title: x.title, extractionType: x.extractionType, quality: x.quality, newsItemCount: x.newsItemCount, notes: x.notes, fallback: 'Headless 浏览器渲染' };
    } catch (e) {
      host.log.info(TAG, '[Level 2] ' + ACQUISITION_PLAYBOOK.stages[1].name + ' 失败: ' + errorMessage(e));
      return null;
    }
  };

  const fetchContent = async (p: SkillPayload) => {
    const url = checkedUrl(p.url);
    const maxLength = typeof p.maxLength === 'number' && p.maxLength > 0 ? Math.floor(p.maxLength) : DEFAULT_MAX_LENGTH;
    const rendered = level2(url);
    let got = await level1(url);
    if (!got) got = await rendered;
    else void rendered.catch(() => {});

    let screenshot: string | null = null;
    const min = ACQUISITION_PLAYBOOK.visibleFallbackMinContentLength;
    if (!got || got.content.length < min) {
      try {
        await host.invoke('open_local_application', { path: url, args: null });
        await deps.sleep(BROWSER_SETTLE_MS);
        const shot = await deps.screen.captureScreen('__foreground__');
        if (shot.success) {
          screenshot = shot.path;
          const text = (await deps.ocr.extractText(shot.path)).trim();
          if (text.length >= MIN_OCR_TEXT && !text.startsWith('[OCR 错误]')) {
            got = {
              content: text,
              title: got?.title ?? '未知标题',
              extractionType: 'visible_browser_ocr',
              quality: text.length >= 500 ? 'complete' : 'partial',
              newsItemCount: 0,
              notes: ['静默网页抓取不足，已使用可见浏览器截图 OCR 兜底'],
              fallback: '浏览器截屏+OCR',
            };
          } else {
            warn('[Level 3] OCR 内容质量不足（' + text.length + ' 字符 < 阈值 ' + MIN_OCR_TEXT + '），将降级到 Level 4 VLM 视觉分析');
          }
        }
      } catch (e) {
        host.log.error(TAG, '[Level 3] ' + ACQUISITION_PLAYBOOK.stages[2].name + ' 失败: ' + errorMessage(e));
      }
    }
    if ((!got || got.content.length < min) && screenshot) {
      try {
        const r = await deps.callDynamic('ai.screen_analyze', { imagePath: screenshot, prompt: VLM_PROMPT(url) });
        const d = r.data as Record<string, unknown> | string | undefined;
        const text = typeof d === 'string' ? d : String(d?.analysis ?? d?.content ?? d?.text ?? '');
        if (r.status === 'success' && text.trim()) {
          got = {
            content: text.trim(),
            title: got?.title ?? '未知标题',
            extractionType: 'visual_language_model',
            quality: text.trim().length >= 500 ? 'complete' : 'partial',
            newsItemCount: 0,
            notes: ['OCR 内容不足，已使用 VLM 从截图理解页面内容'],
            fallback: 'VLM 视觉分析',
          };
        }
      } catch (e) {
        host.log.error(TAG, '[Level 4] ' + ACQUISITION_PLAYBOOK.stages[3].name + ' 失败: ' + errorMessage(e));
      }
    }
    if (!got) {
      throw new Error(
        [
          '网页内容获取失败（四级降级均失败）。',
          'URL: ' + url,
          'Level 1: HTTP 直接抓取 — 无有效内容',
          'Level 2: Headless 浏览器渲染 — 无有效内容',
          'Level 3: 浏览器截屏+OCR — 内容质量不足',
          'Level 4: VLM 视觉分析 — 未能提取内容',
        ].join('\n'),
      );
    }
    const full = got.content.length;
    const truncated = full > maxLength;
    const content = truncated ? got.content.slice(0, maxLength) + '\n\n... (内容已截断，原始长度: ' + full + ' 字符) ...' : got.content;
    const complete = full >= 500 || got.newsItemCount >= 5 || got.quality === 'complete';
    const notes = [...new Set([...got.notes, ...(complete ? [] : ['提取内容较短，可能是页面反爬、登录限制或页面本身内容较少'])])];
    const method = got.fallback ? got.fallback + ' (降级)' : 'HTTP 直接抓取';
    return {
      status: 'success',
      url,
      title: got.title,
      content,
      contentLength: content.length,
      contentQuality: complete ? 'complete' : 'partial',
      extractionType: got.extractionType,
      acquisitionPlaybook: ACQUISITION_PLAYBOOK.id,
      acquisitionPlaybookVersion: ACQUISITION_PLAYBOOK.version,
      structuredNewsItemCount: got.newsItemCount,
      extractionNotes: notes,
      truncated,
      method,
      message: '成功提取网页内容: "' + got.title + '" (' + content.length + ' 字符, 方式: ' + method + ')',
    };
  };

  const base = { category: SkillCategory.WEB_FETCH, priority: 70 };
  const str = (description: string) => ({ type: 'string', description });

  return [
    {
      ...base,
      name: 'web.fetch_content',
      safetyLevel: 'safe',
      _timeoutMs: 60_000,
      description: '获取网页正文（Markdown）。先直接抓取，不足时依次用渲染浏览器、可见浏览器截图 OCR 与视觉模型兜底。',
      tags: ['网页', '抓取', '网址', 'fetch'],
      examples: [{ userSays: '读取 https://example.com 的内容', params: { url: 'https://example.com' } }],
      parameters: { type: 'object', properties: { url: str('http 或 https 网址'), maxLength: { type: 'number', description: '最大字符数（默认 50000）' } }, required: ['url'] },
      handler: (p) => fetchContent(p),
    },
    {
      ...base,
      name: 'web.multi_fetch',
      safetyLevel: 'safe',
      _timeoutMs: 90_000,
      description: '同时获取多个网页（urls，最多 5 个）的正文。',
      tags: ['批量抓取', '多个网页'],
      parameters: { type: 'object', properties: { urls: { type: 'array', items: { type: 'string' }, description: '网址列表' }, maxLength: { type: 'number', description: '每页最大字符数（默认 20000）' } }, required: ['urls'] },
      handler: async (p) => {
        let urls = Array.isArray(p.urls) ? p.urls.map(String) : [];
        if (!urls.length) throw new Error('urls 参数不能为空');
        if (urls.length > MULTI_MAX_URLS) {
          warn('web.multi_fetch 最多 ' + MULTI_MAX_URLS + ' 个网址，已截取前 ' + MULTI_MAX_URLS + ' 个');
          urls = urls.slice(0, MULTI_MAX_URLS);
        }
        const maxLength = typeof p.maxLength === 'number' && p.maxLength > 0 ? Math.floor(p.maxLength) : MULTI_MAX_LENGTH;
        // The single fetch runs here, not through the gateway: this call already holds one of the
        // gateway's five places, so five more would have the last refused.
        const results = await Promise.all(
          urls.map(async (url) => {
            try {
              const d = await fetchContent({ url, maxLength });
              const content = String(d.content ?? '').slice(0, maxLength);
              return { url, status: 'success', title: d.title, content, contentLength: content.length };
            } catch (e) {
              return { url, status: 'failed', error: errorMessage(e) || '抓取失败' };
            }
          }),
        );
        const successCount = results.filter((r) => r.status === 'success').length;
        return { status: 'success', results, totalUrls: urls.length, successCount, failedCount: urls.length - successCount, message: '批量抓取完成: ' + successCount + '/' + urls.length + ' 成功' };
      },
    },
    {
      ...base,
      name: 'web.download',
      safetyLevel: 'careful',
      _timeoutMs: 300_000,
      description: '下载文件到下载文件夹（或 savePath，须在下载文件夹或用户数据文件夹内）。',
      tags: ['下载', 'download'],
      parameters: { type: 'object', properties: { url: str('文件网址'), savePath: str('保存路径（含文件名）'), filename: str('文件名') }, required: ['url'] },
      handler: async (p) => {
        const url = checkedUrl(p.url);
        const downloads = normalRoot(await deps.downloadsDir());
        let path: string;
        const savePath = typeof p.savePath === 'string' ? p.savePath.trim() : '';
        if (savePath) {
          const normal = savePath.startsWith('/') ? normalPath(savePath) : null;
          const roots = [downloads, ...(await deps.saveRoots()).map(normalRoot)].filter((r) => r !== '' && r !== '/');
          if (!normal || !roots.some((r) => normal.startsWith(r + '/'))) {
            throw new Error('拒绝保存到 "' + savePath + '"：只能保存到下载文件夹或用户数据文件夹内');
          }
          path = normal;
          if (await host.invoke('fs_exists', { path })) throw new Error('目标文件已存在，未覆盖: ' + path);
        } else {
          const last = new URL(url).pathname.split('/').pop() || '';
          let name = typeof p.filename === 'string' && p.filename.trim() ? p.filename.trim() : safeDecode(last) || 'download';
          name = name.replace(/[/\\]/g, '_');
          if (name === '.' || name === '..') name = 'download';
          if (!name.includes('.')) name += '.bin';
          // A file of that name stays: the download takes "name (2).ext".
          const [stem, ext] = splitExtension(name);
          path = downloads + '/' + name;
          for (let n = 2; (await host.invoke('fs_exists', { path })) === true; n++) path = downloads + '/' + stem + ' (' + n + ')' + ext;
        }
        await host.invoke('fs_download_file', { id: 'web-download-' + deps.now(), url, targetPath: path, publicOnly: true });
        return { status: 'success', path, url, message: '文件已下载并保存至: ' + path };
      },
    },
  ];
}

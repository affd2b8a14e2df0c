// app.open: a file path opened with its program, or an application found by name: among the
// flow's assets, the desktop's installed applications (by name, translated name, generic name
// and keywords), the default text editor for 记事本, and blank office documents for the office
// programs.
import type { AppControlService } from '../interop/app_control_service';
import { SkillCategory, errorMessage, type SkillContext, type BuiltinSkill } from '../types';
import { BLANK_NAMES, blankDocument, type BlankKind } from './blank_documents';
import type { SkillHost } from './host';
import { runOp, splitExtension } from './fs_paths';

const TAG = 'AppOpen';

// The name as the user says it → the keyword the search works with.
const KEYWORDS: Record<string, string> = {
  ps: 'Photoshop',
  word: 'Word',
  winword: 'Word',
  ppt: 'PowerPoint',
  powerpnt: 'PowerPoint',
  powerpoint: 'PowerPoint',
  excel: 'Excel',
  vscode: 'Visual Studio Code',
  chrome: 'Google Chrome',
  msedge: 'Microsoft Edge',
  edge: 'Microsoft Edge',
  记事本: 'notepad',
  计算器: 'calc',
  wechat: '微信',
};

// Keywords searched by other words too (the other desktop's program names by what this desktop's
// menus call such programs).
const SEARCH_WORDS: Record<string, string[]> = {
  photoshop: ['Photoshop', 'PS'],
  'visual studio code': ['Visual Studio Code', 'VSCode', 'Code'],
  calc: ['calc', 'Calculator'],
  cmd: ['Terminal'],
  explorer: ['File Manager', 'Files'],
  mspaint: ['Paint'],
  画图: ['Paint'],
  snippingtool: ['Screenshot'],
  'google chrome': ['Google Chrome', 'Chrome', 'Chromium'],
  谷歌浏览器: ['Google Chrome', 'Chrome', 'Chromium'],
};

// Keywords whose program is an office suite's: a blank document of the kind opens with the
// desktop's default program for it.
const BLANK_KIND: Record<string, BlankKind> = { word: 'docx', excel: 'xlsx', powerpoint: 'pptx' };

export interface AppEntry {
  id: string;
  name: string;
  names?: Record<string, string>;
  genericName?: string;
  keywords?: string[];
  file: string;
}

function names(a: AppEntry): string[] {
  return [a.name, ...Object.values(a.names ?? {})].filter((n) => typeof n === 'string' && n !== '');
}

// Entries one search word finds: by any name, the generic name or a keyword, letter case aside.
function matching(apps: AppEntry[], word: string): AppEntry[] {
  const w = word.toLowerCase();
  return apps.filter((a) => [...names(a), a.genericName ?? '', ...(a.keywords ?? [])].some((t) => t.toLowerCase().includes(w)));
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Best first: a name equal to the keyword, a keyword or generic name equal to it, a name holding
// it as a whole word, a name starting with it, entries found by their names before those found by
// other texts, then the shorter name.
export function rankApps(hits: AppEntry[], keyword: string): AppEntry[] {
  const k = keyword.toLowerCase();
  const word = new RegExp('(^|[^\\p{L}\\p{N}])' + escapeRe(k) + '($|[^\\p{L}\\p{N}])', 'u');
  const rank = (a: AppEntry) => {
    const ns = names(a).map((n) => n.toLowerCase());
    if (ns.some((n) => n === k)) return 0;
    if ([a.genericName ?? '', ...(a.keywords ?? [])].some((t) => t.toLowerCase() === k)) return 1;
    if (ns.some((n) => word.test(n))) return 2;
    if (ns.some((n) => n.startsWith(k))) return 3;
    if (ns.some((n) => n.includes(k))) return 4;
    return 5;
  };
  return hits
    .map((a) => ({ a, r: rank(a), len: Math.min(...names(a).map((n) => n.length)) }))
    .sort((x, y) => x.r - y.r || x.len - y.len)
    .map((x) => x.a);
}

// A path of either desktop: "D:\…", "D:/…", "/…" or "\\server\…".
export function isAbsolutePath(s: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(s) || s.startsWith('/') || s.startsWith('\\\\');
}

function assetPath(c: SkillContext, keyword: string): string | undefined {
  if (!Array.isArray(c.assets)) return undefined;
  const k = keyword.toLowerCase();
  for (const a of c.assets as Record<string, unknown>[]) {
    if (!a || typeof a.name !== 'string' || !a.name.toLowerCase().includes(k)) continue;
    const meta = (a.metadata ?? {}) as Record<string, unknown>;
    const path = [meta.real_path, a.content_path, a.path].find((p) => typeof p === 'string' && p !== '');
    if (path) return path as string;
  }
  return undefined;
}

export function appOpenSkill(host: SkillHost, apps: AppControlService): BuiltinSkill {
  const tempDir = async () => String(await host.invoke('plugin:path|resolve_directory', { directory: 12 })).replace(/\/+$/, '');

  // A blank document in the temporary folder under a name nobody has yet (an earlier one may
  // hold the user's work), opened with the desktop's program for it.
  const openBlank = async (kind: BlankKind) => {
    const data = await blankDocument(kind);
    const folder = await tempDir();
    const [stem, ext] = splitExtension(BLANK_NAMES[kind]);
    for (let n = 1; n < 1000; n++) {
      const path = folder + '/' + stem + (n === 1 ? '' : ' (' + n + ')') + ext;
      try {
        // The bridge carries bytes as a list of numbers.
        await host.invoke('plugin:fs|write_file', { path, data: Array.from(data), options: { createNew: true } });
      } catch (e) {
        if (/exist/i.test(errorMessage(e))) continue;
        throw e;
      }
      return apps.openApplication(path);
    }
    throw new Error('无法创建空白文档: ' + BLANK_NAMES[kind]);
  };

  return {
    name: 'app.open',
    description: '打开应用程序（按名称，如 "计算器"、"记事本"、"Word"）或用默认程序打开文件（绝对路径）。',
    category: SkillCategory.APP_LAUNCH,
    safetyLevel: 'careful',
    priority: 90,
    tags: ['打开', '启动', '运行', 'open'],
    examples: [
      { userSays: '打开计算器', params: { appName: '计算器' } },
      { userSays: '打开 /home/me/报告.pdf', params: { appName: '/home/me/报告.pdf' } },
    ],
    parameters: { type: 'object', properties: { appName: { type: 'string', description: '应用程序名称或文件的绝对路径' } }, required: ['appName'] },
    handler: async (p, c) => {
      const raw = p.appName ?? p.path ?? p.InputResource;
      if (typeof raw !== 'string' || raw.trim() === '') throw new Error('缺少必填参数: appName (应用程序名称或文件路径)');
      const name = raw.trim();
      if (isAbsolutePath(name)) return apps.openApplication(name);

      const plain = name.replace(/^\{\{\s*/, '').replace(/\s*\}\}$/, '').trim();
      const keyword = KEYWORDS[plain.toLowerCase()] ?? plain;
      const asset = assetPath(c, keyword);
      if (asset) return apps.openApplication(asset);

      const kind = BLANK_KIND[keyword.toLowerCase()];
      if (kind) {
        try {
          return await openBlank(kind);
        } catch (e) {
          host.log.warn(TAG, (kind === 'pptx' ? '无法创建临时 PPT，回退为 /N 参数:' : '策略 2 失败:') + ' ' + errorMessage(e));
        }
      }

      try {
        if (keyword === 'notepad') {
          const d = await runOp(host, 'default_app', { mimeType: 'text/plain' });
          if (d.status === 'found') return await apps.openApplication(String(d.file));
        }
        const catalogue = ((await runOp(host, 'app_catalogue', {})).apps as AppEntry[] | undefined) ?? [];
        const words = [...(SEARCH_WORDS[keyword.toLowerCase()] ?? [keyword]), ...(plain !== keyword ? [plain] : [])];
        for (const word of words) {
          const hits = matching(catalogue, word);
          if (!hits.length) continue;
          const best = rankApps(hits, keyword === word ? keyword : word)[0];
          host.log.info(TAG, '找到应用: ' + best.name + ' (' + best.file + ')');
          return await apps.openApplication(best.file);
        }
      } catch (e) {
        host.log.warn(TAG, '策略 2 失败: ' + errorMessage(e));
      }
      throw new Error('Could not find application "' + name + '". Please try providing the full path or ensure it is installed in the Start Menu.');
    },
  };
}

// Parsing skills (documents, pages and images read as text), the flow's resources imported and
// listed, and one skill that picks the right reader for a path or an address.
import { EpubParser } from '../../flow/parsers/epub';
import { htmlToMarkdown } from '../../flow/parsers/html';
import type { OcrParser } from '../../flow/parsers/ocr';
import { PdfParser } from '../../flow/parsers/pdf';
import { SlidesParser } from '../../flow/parsers/slides';
import { SpreadsheetParser, sheetToMarkdown } from '../../flow/parsers/spreadsheet';
import { WordParser } from '../../flow/parsers/word';
import { detectFileType, isIgnoredName } from '../../pages/file_types';
import type { SkillName } from '../catalogue';
import { SkillCategory, errorMessage, type SkillContext, type BuiltinSkill, type SkillPayload, type SkillResult } from '../types';
import { findSheet } from './data';
import type { SkillHost } from './host';
import { params, text } from './screen_ocr_ui_debug';

const TAG = 'SmartRouter';

export interface ParseSkillDeps {
  ocr: OcrParser;
  // Runs another skill through the gateway with the same context.
  invokeSkill(name: string, payload: SkillPayload, context: SkillContext): Promise<SkillResult>;
}

export interface ResourceAsset {
  id: string;
  flow_id: string;
  type: string;
  name: string;
  content_path: string;
  node_id: string | null;
  metadata: Record<string, unknown>;
}

// The active flow of the page's workflow store and its assets.
export interface FlowResources {
  activeFlowId(): string | null;
  // The node of the current step, when a step is current.
  currentNodeId(): string | null;
  assets(flowId: string): { id: string; name?: string | null; type: string; path?: string | null; content_path?: string | null }[];
  saveAsset(asset: ResourceAsset): Promise<void>;
  // Tells the workflow store that resources were imported.
  imported(): void;
  stat(path: string): Promise<{ isDirectory?: boolean; size?: number } | null>;
  readDir(path: string): Promise<{ name: string; isDirectory?: boolean }[]>;
  uuid(): string;
  now(): Date;
}

// The gateway cannot require filePath, as file_path and path are taken too.
function pathOf(p: SkillPayload, skill: string): string {
  const path = String(p.filePath ?? p.file_path ?? p.path ?? '').trim();
  if (!path) throw new Error('技能 ' + skill + ' 缺少必填参数：filePath');
  return path;
}
const lastPart = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? '';
const separator = (path: string) => (path.includes('\\') && !path.includes('/') ? '\\' : '/');

function needFiles(host: SkillHost) {
  if (!host.files) throw new Error('当前页面无法读取文件');
  return host.files;
}

async function parseExcel(host: SkillHost, p: SkillPayload) {
  const path = pathOf(p, 'parse.excel');
  const fileName = lastPart(path) || 'unknown.xlsx';
  const book = await new SpreadsheetParser().parse(await needFiles(host).readFile(path), fileName);
  const maxRows = typeof p.maxRows === 'number' && p.maxRows > 0 ? Math.floor(p.maxRows) : 50;
  if (typeof p.sheetName === 'string' && p.sheetName) {
    const sheet = findSheet(book.sheets, p.sheetName);
    const markdown = sheetToMarkdown(sheet, maxRows);
    return { fileName, sheet: sheet.name, markdown, content: markdown, totalRows: sheet.rows.length };
  }
  const markdown = book.sheets.map((s) => sheetToMarkdown(s, maxRows)).join('\n\n');
  return { ...book, fileName, markdown, content: markdown };
}

const OCR_WORDS = /识别|文字|字|文本|读|ocr/i;

export function parseSkills(host: SkillHost, deps: ParseSkillDeps): BuiltinSkill[] {
  const parsing = { category: SkillCategory.FILE_PARSING, safetyLevel: 'safe' as const };
  const fileParam = params({ filePath: text('文件路径') });
  const reader = (name: SkillName, label: string, read: (path: string) => Promise<string>): BuiltinSkill => ({
    ...parsing,
    name,
    description: '读取' + label + '文件的文本内容。',
    tags: [label, '解析', '读取'],
    examples: [{ userSays: '读取这个' + label + '文件', params: { filePath: 'C:/文件' } }],
    parameters: fileParam,
    handler: (p) => read(pathOf(p, name)),
  });
  return [
    reader('parse.pdf', 'PDF', (path) => new PdfParser({ invoke: host.invoke, files: needFiles(host) }).parse(path)),
    reader('parse.word', 'Word', (path) => new WordParser({ invoke: host.invoke, files: needFiles(host), warn: (l) => host.log.warn('ParseSkills', l) }).parse(path)),
    {
      ...parsing,
      name: 'parse.excel',
      description: '读取 Excel 表格为 Markdown 表格，可指定 Sheet 和最多行数。',
      tags: ['Excel', '表格', '解析'],
      examples: [{ userSays: '读取这个表格', params: { filePath: 'C:/a.xlsx' } }],
      parameters: params({ filePath: text('文件路径'), sheetName: text('Sheet 名称'), maxRows: { type: 'number', description: '最多行数，默认 50' } }),
      handler: (p) => parseExcel(host, p),
    },
    reader('parse.ppt', 'PPT', async (path) => new SlidesParser().parse(await needFiles(host).readFile(path))),
    reader('parse.epub', 'EPUB', async (path) => new EpubParser().parse(await needFiles(host).readFile(path))),
    reader('parse.html', 'HTML', async (path) => htmlToMarkdown(String(await host.invoke('fs_crud_read', { path })))),
    {
      ...parsing,
      name: 'parse.ocr',
      description: '用 OCR 识别图片中的文字。',
      tags: ['OCR', '识别文字', '图片'],
      examples: [{ userSays: '识别这张图片里的文字', params: { imagePath: 'C:/a.png' } }],
      parameters: params({ imagePath: text('图片路径'), cleanText: { type: 'boolean', description: '清理识别结果，默认 true' } }, ['imagePath']),
      handler: (p) => deps.ocr.parse(String(p.imagePath ?? p.path ?? ''), { cleanText: p.cleanText !== false }),
    },
    {
      name: 'agent.analyze_resource',
      category: SkillCategory.UTILITY,
      safetyLevel: 'safe',
      description: '自动判断资源类型并读取或分析：网址抓取网页，文档按格式解析，图片做视觉分析或文字识别。',
      tags: ['分析资源', '读取', '自动'],
      examples: [{ userSays: '帮我看看这个文件', params: { resourcePathOrUrl: 'C:/报告.pdf' } }],
      parameters: params({ resourcePathOrUrl: text('文件路径或网址'), instruction: text('分析指令') }, ['resourcePathOrUrl']),
      handler: async (p, c) => {
        const target = String(p.resourcePathOrUrl ?? '').trim();
        if (!target) throw new Error('资源路径或 URL 不能为空');
        const call = async (name: SkillName, payload: SkillPayload) => {
          const r = await deps.invokeSkill(name, payload, c);
          if (r.status !== 'success') throw new Error(r.error?.message ?? name + ' 执行失败');
          return r.data;
        };
        if (/^https?:\/\//i.test(target)) return call('web.fetch_content', { url: target });
        const name = lastPart(target);
        const dot = name.lastIndexOf('.');
        const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
        const byExt: Record<string, SkillName> = { pdf: 'parse.pdf', doc: 'parse.word', docx: 'parse.word', xls: 'parse.excel', xlsx: 'parse.excel', csv: 'parse.excel', pptx: 'parse.ppt', epub: 'parse.epub', html: 'parse.html' };
        if (byExt[ext]) return call(byExt[ext], { filePath: target });
        if (['png', 'jpg', 'jpeg', 'bmp', 'webp'].includes(ext)) {
          const instruction = typeof p.instruction === 'string' ? p.instruction.trim() : '';
          if (instruction && !OCR_WORDS.test(instruction)) return call('ai.screen_analyze', { imagePath: target, instruction });
          return call('ocr.extract', { imagePath: target });
        }
        host.log.warn(TAG, '未知后缀 (' + ext + ')，降级为纯文本直接读取');
        try {
          return new TextDecoder().decode(await needFiles(host).readFile(target));
        } catch (e) {
          throw new Error('无法提取此文件: ' + errorMessage(e));
        }
      },
    },
  ];
}

export function resourceSkills(host: SkillHost, res: FlowResources): BuiltinSkill[] {
  return [
    {
      name: 'resource.import',
      category: SkillCategory.RESOURCE,
      safetyLevel: 'careful',
      priority: 55,
      description: '把文件或文件夹导入当前流程的资源库（可指定节点）。',
      tags: ['导入资源', '资源库'],
      examples: [{ userSays: '把这个文件导入资源库', params: { paths: ['C:/a.pdf'] } }],
      parameters: params({ paths: { type: 'array', items: { type: 'string' }, description: '文件或文件夹路径' }, nodeId: text('节点 ID') }, ['paths']),
      handler: async (p) => {
        const flowId = res.activeFlowId();
        if (!flowId) return { status: 'error', message: 'No active flow identified. Please open a flow first.' };
        const nodeId = typeof p.nodeId === 'string' && p.nodeId ? p.nodeId : res.currentNodeId();
        const paths = (Array.isArray(p.paths) ? p.paths : typeof p.paths === 'string' && p.paths ? [p.paths] : []).map(String).filter(Boolean);
        if (!paths.length) return { status: 'warning', message: 'No paths provided for import.' };
        let count = 0;
        const save = async (a: Omit<ResourceAsset, 'id' | 'flow_id' | 'node_id'>) => {
          await res.saveAsset({ id: res.uuid(), flow_id: flowId, node_id: nodeId, ...a });
          count++;
        };
        for (const path of paths) {
          try {
            const name = lastPart(path);
            if (!name || isIgnoredName(name)) continue;
            const importDate = res.now().toISOString();
            const st = await res.stat(path);
            if (st?.isDirectory) {
              let children = 0;
              for (const e of await res.readDir(path)) {
                if (e.isDirectory || isIgnoredName(e.name)) continue;
                const t = detectFileType(e.name);
                const subType = t.subType ?? t.type;
                await save({ type: t.type, name: e.name, content_path: path.replace(/[\\/]+$/, '') + separator(path) + e.name, metadata: { importDate, subType, importSource: 'ai_skill_import', managed: false } });
                children++;
              }
              await save({ type: 'other', name, content_path: path, metadata: { importDate, subType: 'folder', importSource: 'ai_skill_import', childCount: children } });
              continue;
            }
            let target = path;
            if (name.toLowerCase().endsWith('.lnk')) {
              try {
                target = String(await host.invoke('resolve_file_path', { path }));
              } catch (e) {
                host.log.warn('ResourceSkills', '解析快捷方式失败:', errorMessage(e));
              }
            }
            const t = detectFileType(lastPart(target) || name);
            await save({ type: t.type, name, content_path: target, metadata: { importDate, subType: t.subType ?? t.type, importSource: 'ai_skill_import', size: st?.size ?? 0, managed: false } });
          } catch (e) {
            host.log.warn('ResourceSkills', '导入失败: ' + path, errorMessage(e));
          }
        }
        if (count) res.imported();
        return { status: 'success', message: 'Successfully imported ' + count + ' items into the resource repository.', count };
      },
    },
    {
      name: 'resource.list',
      category: SkillCategory.RESOURCE,
      safetyLevel: 'safe',
      priority: 50,
      description: '列出当前流程资源库中的资源。',
      tags: ['资源列表', '可用资源'],
      examples: [{ userSays: '有哪些资源', params: {} }],
      parameters: params({}),
      handler: () => {
        const flowId = res.activeFlowId();
        if (!flowId) return [];
        return res.assets(flowId).map((a) => ({ id: a.id, name: a.name ?? '', type: a.type, path: a.path || a.content_path || '' }));
      },
    },
  ];
}

// Document skills: Word, PDF, Markdown and Excel files generated through the exporters, a Word
// document extended or read by its structure, a workbook edited, and a mini-app page generated.
import ExcelJS from 'exceljs';
import { createExporters, type ExportHost, type Exporters } from '../../flow/export';
import { KINDS, saveExport, type FileKind } from '../../flow/export/save';
import { scriptJson } from '../../flow/ai_node/script_json';
import type { MiniAppSdk } from '../../flow/ai_node/types';
import { WordParser } from '../../flow/parsers/word';
import { checkInflatedSize } from '../../flow/parsers/zip_budget';
import { SkillCategory, type SkillContext, type BuiltinSkill } from '../types';
import type { SkillHost } from './host';
import { params, text } from './screen_ocr_ui_debug';

const TAG = 'DocSkills';

export interface DocSkillDeps {
  exportHost: ExportHost;
  // The built-in page of a template name ("epub-reader"); null when there is none.
  template?: (name: string) => Promise<string | null>;
  sdk?: MiniAppSdk | null;
}

type Args = Record<string, unknown>;

const HTML_KIND: FileKind = { ext: 'html', mime: 'text/html;charset=utf-8', filter: 'HTML Application' };

// The content a step hands in: a non-blank text, or an object's text field, or its JSON.
export function documentContent(skill: string, v: unknown): string {
  if (typeof v === 'string' && v.trim()) return v;
  if (v && typeof v === 'object') {
    const o = v as Args;
    for (const k of ['content', 'text', 'data', 'message']) if (typeof o[k] === 'string' && (o[k] as string).trim()) return o[k] as string;
    return JSON.stringify(v, null, 2);
  }
  const type = v === null ? 'null' : typeof v;
  throw new Error('[' + skill + '] 文档内容为空或无效（类型: ' + type + '）。前置步骤可能未返回有效内容，请检查流程中的数据传递。');
}

const baseName = (path: string) => path.split(/[\\/]/).pop() ?? '';

function outputFolder(host: SkillHost, c: SkillContext): string | null {
  if (typeof c.nodeDir === 'string' && c.nodeDir) {
    host.log.debug(TAG, '使用预计算的 nodeDir: ' + c.nodeDir);
    return c.nodeDir;
  }
  return null;
}

// The exporters over a host that notes whether the user cancelled the save dialog and what went
// wrong, so that a failed export is not answered as a cancelled one.
function watchedExporters(host: ExportHost) {
  const seen = { cancelled: false, error: '' };
  const watched: ExportHost = {
    ...host,
    saveDialog: async (o) => {
      const chosen = await host.saveDialog(o);
      if (!chosen) seen.cancelled = true;
      return chosen;
    },
    log: {
      ...host.log,
      error: (...a: unknown[]) => {
        seen.error ||= a.map(String).join(' ');
        (host.log.error as (...x: unknown[]) => void)(...a);
      },
    },
  };
  return { exporters: createExporters(watched), host: watched, seen };
}

function saved(path: string | null, requested: string, message: (p: string) => string, seen: { cancelled: boolean; error: string }) {
  if (!path) {
    if (seen.cancelled) return { status: 'cancelled', message: '用户取消了保存' };
    throw new Error(seen.error || '文件保存失败');
  }
  const name = baseName(path) || requested;
  const dot = name.lastIndexOf('.');
  return { status: 'success', path, files: [{ name, ext: dot > 0 ? name.slice(dot + 1).toLowerCase() : '', path }], message: message(path) };
}

function generate(host: SkillHost, deps: DocSkillDeps, skill: string, message: (p: string) => string, run: (e: Exporters, content: string, p: Args, folder: string | null) => Promise<string | null>) {
  return async (p: Args, c: SkillContext) => {
    const content = documentContent(skill, p.content);
    const w = watchedExporters(deps.exportHost);
    return saved(await run(w.exporters, content, p, outputFolder(host, c)), String(p.filename ?? ''), message, w.seen);
  };
}

// Bytes saved into the folder, else where the save dialog says.
async function saveFile(deps: DocSkillDeps, data: Uint8Array, name: string, kind: FileKind, folder: string | null, message: (p: string) => string) {
  const w = watchedExporters(deps.exportHost);
  return saved(await saveExport(w.host, { data, fileName: name, defaultName: name, kind, folder }), name, message, w.seen);
}

const opt = (v: unknown) => (typeof v === 'string' && v ? v : undefined);

function excelData(v: unknown): unknown[] {
  let data = v;
  if (typeof v === 'string') {
    try {
      data = JSON.parse(v);
    } catch {
      throw new Error('data 参数不是有效的 JSON 字符串');
    }
  }
  return Array.isArray(data) ? data : [data];
}

function needFiles(host: SkillHost) {
  if (!host.files) throw new Error('当前页面无法读取文件');
  return host.files;
}

async function loadWorkbook(host: SkillHost, path: string): Promise<ExcelJS.Workbook> {
  const bytes = await needFiles(host).readFile(path);
  await checkInflatedSize(bytes);
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  return wb;
}

const cellText = (c: ExcelJS.Cell) => {
  try {
    return c.text ?? '';
  } catch {
    return c.value == null ? '' : String(c.value);
  }
};

function rowValues(item: unknown, headers: string[]): unknown[] {
  if (Array.isArray(item)) return item;
  if (item && typeof item === 'object') return headers.map((h) => (item as Args)[h] ?? '');
  return [item];
}

// The sheet edited in place: rows appended, a cell set, or the rows matching a condition removed.
export function editSheet(ws: ExcelJS.Worksheet, p: Args): void {
  const op = String(p.operation ?? '');
  const headerRow = ws.getRow(1);
  const headers: string[] = [];
  for (let i = 1; i <= ws.columnCount; i++) headers.push(cellText(headerRow.getCell(i)));
  if (op === 'addRows') {
    let data: unknown = p.data;
    if (typeof data === 'string') {
      try {
        data = JSON.parse(data);
      } catch {
        data = undefined;
      }
    }
    if (!Array.isArray(data) || !data.length) throw new Error('addRows 需要 data 参数为非空 JSON 数组');
    for (const item of data) ws.addRow(rowValues(item, headers));
    return;
  }
  if (op === 'updateCell') {
    if (typeof p.cell !== 'string' || !p.cell.trim()) throw new Error('updateCell 需要 cell 参数（如 "A1"）');
    ws.getCell(p.cell.trim().toUpperCase()).value = p.value == null ? '' : String(p.value);
    return;
  }
  if (op === 'deleteRows') {
    let cond = p.condition as { column?: unknown; value?: unknown } | string | undefined;
    if (typeof cond === 'string') {
      try {
        cond = JSON.parse(cond);
      } catch {
        cond = undefined;
      }
    }
    if (!cond || typeof cond !== 'object') throw new Error('deleteRows 需要 condition 参数');
    if (ws.rowCount < 2) return;
    const column = String(cond.column ?? '');
    const at = headers.findIndex((h) => h.toLowerCase() === column.toLowerCase());
    if (at < 0) throw new Error('未找到列 "' + column + '"，可用列: ' + headers.join(', '));
    const value = cond.value == null ? '' : String(cond.value);
    for (let r = ws.rowCount; r >= 2; r--) if (cellText(ws.getRow(r).getCell(at + 1)) === value) ws.spliceRows(r, 1);
    return;
  }
  throw new Error('不支持的操作: ' + op);
}

// The page with the SDK scripts inlined and the manifest set before "</head>".
export function appPage(page: string, manifest: unknown, sdk: MiniAppSdk | null | undefined, warn: (m: string) => void): string {
  let html = page;
  const inline = (file: string, body: string | null | undefined) => {
    const tag = new RegExp('<script\\b[^>]*\\bsrc=["\'][^"\']*' + file.replace(/\./g, '\\.') + '["\'][^>]*>\\s*</script>', 'i');
    if (!tag.test(html) || body == null) {
      warn('未找到或无法内联 ' + file);
      return;
    }
    html = html.replace(tag, () => '<script>' + body.replace(/<\/(script)/gi, '<\\/$1') + '</script>');
  };
  inline('orbitane-app-sdk.js', sdk?.appSdk());
  inline('ob-components.js', sdk?.components());
  // Every "<" escaped, so no text in the data can end or restart the script element.
  const script = '<script>window.__OB_APP_MANIFEST__ = ' + scriptJson(manifest).replace(/</g, '\\u003c') + ';</script>\n';
  const head = html.search(/<\/head>/i);
  return head < 0 ? script + html : html.slice(0, head) + script + html.slice(head);
}

export function docSkills(host: SkillHost, deps: DocSkillDeps): BuiltinSkill[] {
  const gen = { category: SkillCategory.DOC_GENERATION, safetyLevel: 'careful' as const };
  const docParams = (extra: Record<string, ReturnType<typeof text>> = {}) =>
    params({ content: text('Markdown 格式的文档内容'), filename: text('文件名'), ...extra }, ['content', 'filename']);
  const styled = { templateId: text('模板 ID'), themeColor: text('主题色，如 #1F4E79') };
  const word = () => new WordParser({ invoke: host.invoke, files: needFiles(host), warn: (l) => host.log.warn(TAG, l) });
  return [
    {
      ...gen,
      name: 'doc.generate_word',
      priority: 40,
      description: '把 Markdown 内容生成 Word 文档（.docx），可选模板和主题色。',
      tags: ['word', '文档', '生成'],
      examples: [{ userSays: '把这些内容生成 Word 文档', params: { content: '# 标题\n正文', filename: '报告' } }],
      parameters: docParams(styled),
      handler: generate(host, deps, 'doc.generate_word', (p) => 'Word document generated at: ' + p, (e, content, p, folder) =>
        e.word.exportFromMarkdown(content, opt(p.filename), opt(p.templateId), opt(p.themeColor), folder),
      ),
    },
    {
      ...gen,
      name: 'doc.generate_pdf',
      priority: 40,
      description: '把 Markdown 内容生成 PDF 文档，可选模板和主题色。',
      tags: ['pdf', '文档', '生成'],
      examples: [{ userSays: '导出成 PDF', params: { content: '# 标题\n正文', filename: '报告' } }],
      parameters: docParams(styled),
      handler: generate(host, deps, 'doc.generate_pdf', (p) => 'PDF generated at: ' + p, (e, content, p, folder) =>
        e.pdf.exportFromMarkdown(content, opt(p.filename), opt(p.templateId), opt(p.themeColor), folder),
      ),
    },
    {
      ...gen,
      name: 'doc.generate_markdown',
      priority: 35,
      description: '把内容保存为 Markdown 文件（.md）。',
      tags: ['markdown', '保存', '笔记'],
      examples: [{ userSays: '保存成 md 文件', params: { content: '# 笔记', filename: '笔记' } }],
      parameters: docParams(),
      handler: generate(host, deps, 'doc.generate_markdown', (p) => 'Markdown file saved at: ' + p, (e, content, p, folder) => e.markdown.exportFromText(content, opt(p.filename), folder)),
    },
    {
      ...gen,
      name: 'doc.generate_excel',
      priority: 45,
      description: '把 JSON 数据、Markdown 表格或 CSV 生成 Excel 表格（.xlsx）。',
      tags: ['excel', '表格', '生成'],
      examples: [{ userSays: '把数据做成 Excel', params: { data: '[{"名称":"A","数量":1}]', filename: '数据' } }],
      parameters: params(
        {
          data: text('JSON 数组文本、Markdown 表格或 CSV'),
          filename: text('文件名'),
          sheetName: text('Sheet 名称，默认 Sheet1'),
          format: { type: 'string', enum: ['json', 'markdown', 'csv'], description: 'data 的格式，默认 json' },
        },
        ['data', 'filename'],
      ),
      handler: async (p, c) => {
        const folder = outputFolder(host, c);
        const w = watchedExporters(deps.exportHost);
        const sheet = opt(p.sheetName) ?? 'Sheet1';
        let path: string | null;
        if (p.format === 'markdown') path = await w.exporters.excel.exportFromMarkdown(documentContent('doc.generate_excel', p.data), opt(p.filename), sheet, folder);
        else if (p.format === 'csv') path = await w.exporters.excel.exportFromCsv(documentContent('doc.generate_excel', p.data), opt(p.filename), sheet, ',', folder);
        else path = await w.exporters.excel.exportFromData([{ sheetName: sheet, data: excelData(p.data) }], opt(p.filename), folder);
        return saved(path, String(p.filename ?? ''), (x) => 'Excel spreadsheet generated at: ' + x, w.seen);
      },
    },
    {
      name: 'doc.read_word_structured',
      category: SkillCategory.FILE_PARSING,
      safetyLevel: 'safe',
      description: '按结构读取 Word 文档：标题、表格、图片、Markdown 和纯文本，可只取其中几部分。',
      tags: ['word', '结构', '读取'],
      examples: [{ userSays: '读取这个 Word 的标题和表格', params: { filePath: 'C:/a.docx', sections: ['headings', 'tables'] } }],
      parameters: params(
        { filePath: text('Word 文件路径'), sections: { type: 'array', items: { type: 'string', enum: ['headings', 'tables', 'images', 'markdown', 'text'] }, description: '要读取的部分' } },
        ['filePath'],
      ),
      handler: async (p) => {
        const s = await word().parseStructured(String(p.filePath));
        const summary = '文档结构: ' + s.headings.length + ' 个标题, ' + s.tables.length + ' 个表格, ' + s.images.length + ' 张图片';
        const all = { text: s.text, headings: s.headings, tables: s.tables, images: s.images, markdown: s.markdown };
        if (Array.isArray(p.sections) && p.sections.length) {
          const picked = Object.fromEntries(p.sections.map(String).filter((k) => k in all).map((k) => [k, all[k as keyof typeof all]]));
          return { status: 'success', ...picked, summary };
        }
        return { status: 'success', ...all, summary: summary + ', 文本 ' + s.text.length + ' 字符' };
      },
    },
    {
      ...gen,
      name: 'doc.append_to_word',
      description: '在已有 Word 文档末尾追加内容，另存为新文档。',
      tags: ['word', '追加'],
      examples: [{ userSays: '在报告后面加一段总结', params: { filePath: 'C:/报告.docx', appendContent: '## 总结\n……' } }],
      parameters: params({ filePath: text('Word 文件路径'), appendContent: text('要追加的 Markdown 内容'), outputFilename: text('输出文件名') }, ['filePath', 'appendContent']),
      handler: async (p, c) => {
        const path = String(p.filePath);
        const existing = await word().parseToMarkdown(path);
        const merged = existing + '\n\n---\n\n' + documentContent('doc.append_to_word', p.appendContent);
        const name = opt(p.outputFilename) ?? (baseName(path) || '文档.docx').replace(/\.docx$/i, '') + '_updated.docx';
        const w = watchedExporters(deps.exportHost);
        const out = await w.exporters.word.exportFromMarkdown(merged, name, undefined, undefined, outputFolder(host, c));
        return saved(out, name, (x) => '内容已追加，新文档保存于: ' + x, w.seen);
      },
    },
    {
      name: 'doc.edit_excel',
      category: SkillCategory.FILE_OPERATION,
      safetyLevel: 'careful',
      description: '编辑已有 Excel 表格：追加行（addRows）、修改单元格（updateCell）或按条件删除行（deleteRows），默认另存为新文件。',
      tags: ['excel', '编辑', '修改表格'],
      examples: [{ userSays: '把 B2 改成 100', params: { filePath: 'C:/a.xlsx', operation: 'updateCell', cell: 'B2', value: '100' } }],
      parameters: params(
        {
          filePath: text('Excel 文件路径'),
          operation: { type: 'string', enum: ['addRows', 'updateCell', 'deleteRows'], description: '操作' },
          sheetName: text('Sheet 名称，默认第一个'),
          data: text('addRows 的行（JSON 数组）'),
          cell: text('updateCell 的单元格，如 A1'),
          value: text('updateCell 的新值'),
          condition: { type: 'object', description: 'deleteRows 的条件 {column, value}' },
          saveAsNew: { type: 'boolean', description: '另存为新文件，默认 true' },
        },
        ['filePath', 'operation'],
      ),
      handler: async (p, c) => {
        const path = String(p.filePath);
        const wb = await loadWorkbook(host, path);
        const wanted = opt(p.sheetName);
        const ws = wanted ? wb.worksheets.find((s) => s.name === wanted) ?? wb.worksheets.find((s) => s.name.toLowerCase() === wanted.toLowerCase()) : wb.worksheets[0];
        if (!ws) throw new Error('未找到名为 "' + (wanted ?? '') + '" 的 Sheet，可用: ' + wb.worksheets.map((s) => s.name).join(', '));
        editSheet(ws, p);
        const data = new Uint8Array(await wb.xlsx.writeBuffer());
        if (p.saveAsNew === false) {
          await needFiles(host).writeFile(path, data);
          return { status: 'success', path, files: [{ name: baseName(path), ext: 'xlsx', path }], message: '已覆盖保存: ' + path };
        }
        const name = (baseName(path) || 'workbook.xlsx').replace(/\.xlsx$/i, '') + '_edited.xlsx';
        return saveFile(deps, data, name, KINDS.xlsx, outputFolder(host, c), (x) => '编辑后的 Excel 已保存于: ' + x);
      },
    },
    {
      ...gen,
      name: 'app.generate_html',
      priority: 60,
      description: '用内置模板（如 epub-reader）和应用清单生成一个可独立打开的微应用 HTML 页面。',
      tags: ['微应用', 'html', '生成页面'],
      examples: [{ userSays: '生成一个电子书阅读器', params: { manifestData: '{"appName":"阅读器"}', templateName: 'epub-reader', outputFilename: 'reader' } }],
      parameters: params({ manifestData: text('应用清单（JSON 文本）'), templateName: text('模板名称'), outputFilename: text('输出文件名') }, ['manifestData', 'templateName', 'outputFilename']),
      handler: async (p, c) => {
        const templateName = String(p.templateName ?? '');
        const known = templateName === 'epub-reader' || templateName === 'epub-reader.html';
        const page = known && deps.template ? await deps.template('epub-reader') : null;
        if (page == null) throw new Error('未知模板: ' + templateName);
        const manifest = typeof p.manifestData === 'string' ? JSON.parse(p.manifestData) : p.manifestData;
        const html = appPage(page, manifest, deps.sdk, (m) => host.log.warn(TAG, m));
        const raw = String(p.outputFilename ?? '');
        const name = /\.html$/i.test(raw) ? raw : raw + '.html';
        return saveFile(deps, new TextEncoder().encode(html), name, HTML_KIND, outputFolder(host, c), (x) => '微应用已生成: ' + x);
      },
    },
  ];
}

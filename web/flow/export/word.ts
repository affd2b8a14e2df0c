// Word documents from Markdown or a document tree, in one of the templates.
import {
  AlignmentType,
  BorderStyle,
  Document,
  ExternalHyperlink,
  Footer,
  Header,
  ImageRun,
  Packer,
  PageBreak,
  PageNumber,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableOfContents,
  TableRow,
  TextRun,
  WidthType,
  type IParagraphStyleOptions,
  type ParagraphChild,
} from 'docx';
import { errorText } from '../parsers/deps';
import { renderChartBlocks } from './charts';
import type { ExportHost } from './host';
import { fitInto, ImageTimeout, loadImage } from './images';
import { guarded, KINDS, saveExport } from './save';
import { markdownToTree, titleFor, type Block, type DocTree, type InlineRun } from './tree';
import { brightness, lighten, wordTemplate, type WordTemplate } from './word_templates';

export const WORD_DEFAULT_NAME = '导出文档.docx';
const FAIL = 'Word 导出失败:';
const CODE_FONT = 'Consolas';
const hex = (c: string) => c.replace('#', '');

export interface WordCover {
  subtitle?: string;
  author?: string;
  company?: string;
  date?: Date;
}

function styles(t: WordTemplate): IParagraphStyleOptions[] {
  const line = t.lineSpacing ? { line: t.lineSpacing } : {};
  const headingSizes = [36, 30, 26, 24];
  const headings = headingSizes.map((size, i): IParagraphStyleOptions => ({
    id: `Heading${i + 1}`,
    name: `Heading ${i + 1}`,
    basedOn: 'Normal',
    next: 'OB_Body',
    quickFormat: true,
    run: { font: t.headingFont, bold: t.headingBold || i < 2, size, color: hex(i === 0 ? t.primary : '1F2937') },
    paragraph: {
      spacing: { before: i === 0 ? 360 : 240, after: 120 },
      outlineLevel: i,
      ...(t.headingBorder && i === 0 ? { border: { bottom: { style: BorderStyle.SINGLE, size: 8, color: hex(t.primary), space: 4 } } } : {}),
      ...(t.headingAccent && i < 2 ? { border: { left: { style: BorderStyle.SINGLE, size: 24, color: hex(t.accent), space: 8 } } } : {}),
    },
  }));
  const body = (id: string, size: number, extra: Partial<IParagraphStyleOptions> = {}): IParagraphStyleOptions => ({
    id,
    name: id,
    basedOn: 'Normal',
    quickFormat: true,
    run: { font: t.bodyFont, size, color: '1F2937', ...(extra.run ?? {}) },
    paragraph: { spacing: { after: 120, ...line }, ...(t.justified ? { alignment: AlignmentType.JUSTIFIED } : {}), ...(extra.paragraph ?? {}) },
  });
  const box = (id: string, color: string) =>
    body(id, 22, { paragraph: { shading: { type: ShadingType.CLEAR, fill: hex(lighten(color, 0.9)), color: 'auto' }, border: { left: { style: BorderStyle.SINGLE, size: 18, color: hex(color), space: 6 } }, indent: { left: 200 } } });
  return [
    ...headings,
    body('OB_Body', 22),
    body('OB_Body_Small', 18),
    body('OB_Quote', 22, { run: { italics: true, color: '4B5563' }, paragraph: { indent: { left: 400 }, ...(t.quoteBorder ? { border: { left: { style: BorderStyle.SINGLE, size: 18, color: hex(t.accent), space: 8 } } } : {}) } }),
    body('OB_Code_Block', 20, { run: { font: CODE_FONT }, paragraph: { spacing: { after: 0, line: 260 }, shading: { type: ShadingType.CLEAR, fill: 'F3F4F6', color: 'auto' } } }),
    body('OB_Code_Text', 20, { run: { font: CODE_FONT } }),
    body('OB_List_Bullet', 22, { paragraph: { indent: { left: 360 } } }),
    body('OB_List_Number', 22, { paragraph: { indent: { left: 360 } } }),
    body('OB_Table_Header', 20, { run: { bold: true }, paragraph: { spacing: { after: 0 } } }),
    body('OB_Table_Body', 20, { paragraph: { spacing: { after: 0 } } }),
    box('OB_Block_Analysis', t.primary),
    box('OB_Block_Example', '#10B981'),
    box('OB_Block_Warning', '#F59E0B'),
    box('OB_Block_Summary', t.accent),
    box('OB_Block_Note', '#6B7280'),
  ];
}

// The inline runs of a line: bold, italics, strikethrough, links with their address, inline code.
function inline(runs: InlineRun[], base: { italics?: boolean; font?: string; color?: string } = {}): ParagraphChild[] {
  const out: ParagraphChild[] = [];
  for (const r of runs) {
    const common = { bold: r.bold, italics: r.italic || base.italics, strike: r.strike, break: r.br ? 1 : undefined, font: base.font, color: base.color };
    if (r.code) out.push(new TextRun({ ...common, text: r.text, font: CODE_FONT, shading: { type: ShadingType.CLEAR, fill: 'FDECEC', color: 'auto' }, color: 'C7254E' }));
    else if (r.link) {
      out.push(new ExternalHyperlink({ link: r.link, children: [new TextRun({ ...common, text: r.text, color: '2563EB', underline: {} })] }));
      if (r.link !== r.text) out.push(new TextRun({ text: ` (${r.link})`, color: '9CA3AF', size: 18 }));
    } else out.push(new TextRun({ ...common, text: r.text }));
  }
  return out;
}

const plain = (text: string): InlineRun[] => text.split('\n').map((t, i) => ({ text: t, br: i > 0 }));

function table(headers: string[], rows: string[][], t: WordTemplate, headerRuns?: InlineRun[][], rowRuns?: InlineRun[][][]): Table {
  const width = Math.max(headers.length, ...rows.map((r) => r.length), 1);
  const head = lighten(t.primary, 0.85);
  const headText = brightness(head) > 150 ? '1F2937' : 'FFFFFF';
  const cellOf = (runs: InlineRun[], header: boolean, fill?: string) =>
    new TableCell({
      children: [new Paragraph({ style: header ? 'OB_Table_Header' : 'OB_Table_Body', children: inline(runs, header ? { color: headText } : {}) })],
      ...(fill ? { shading: { type: ShadingType.CLEAR, fill: hex(fill), color: 'auto' } } : {}),
    });
  const pad = <T,>(arr: T[], fill: T) => Array.from({ length: width }, (_, i) => arr[i] ?? fill);
  const out: TableRow[] = [];
  if (headers.length) out.push(new TableRow({ tableHeader: true, children: pad(headerRuns ?? headers.map(plain), []).map((r) => cellOf(r, true, head)) }));
  rows.forEach((row, i) => {
    const fill = t.stripedTables && i % 2 === 1 ? '#F8FAFC' : undefined;
    out.push(new TableRow({ children: pad(rowRuns?.[i] ?? row.map(plain), []).map((r) => cellOf(r, false, fill)) }));
  });
  return new Table({ rows: out, width: { size: 100, type: WidthType.PERCENTAGE } });
}

function warning(text: string): Paragraph {
  return new Paragraph({ style: 'OB_Body', children: [new TextRun({ text, color: 'DC2626', italics: true })] });
}

async function imageParagraphs(url: string, alt: string, host: ExportHost): Promise<Paragraph[]> {
  try {
    const img = await loadImage(url, host);
    const size = fitInto(img.width, img.height, 600, 800);
    const run = new ImageRun({ type: img.kind, data: img.bytes, transformation: size, altText: { name: alt || 'image', description: alt, title: alt } });
    const out = [new Paragraph({ alignment: AlignmentType.CENTER, children: [run] })];
    if (alt) out.push(new Paragraph({ style: 'OB_Body_Small', alignment: AlignmentType.CENTER, children: [new TextRun({ text: alt, color: '6B7280' })] }));
    return out;
  } catch (e) {
    if (e instanceof ImageTimeout) return [warning(`⚠ 图片加载超时 (${Math.round(e.ms / 1000)}s)`)];
    host.log.warn('image failed: ' + errorText(e));
    return [warning('⚠ 图片加载失败: ' + (alt || url.slice(0, 50)))];
  }
}

const ROLE_STYLE: Record<string, string> = { quote: 'OB_Quote', note: 'OB_Block_Note', summary: 'OB_Block_Summary', code: 'OB_Code_Text', clause: 'OB_Body' };

async function blockChildren(b: Block, t: WordTemplate, host: ExportHost): Promise<(Paragraph | Table)[]> {
  const out: (Paragraph | Table)[] = [];
  switch (b.type) {
    case 'heading':
      out.push(new Paragraph({ style: `Heading${Math.min(4, Math.max(1, b.level))}`, children: [new TextRun(b.text)] }));
      break;
    case 'paragraph': {
      const style = ROLE_STYLE[b.role ?? ''] ?? 'OB_Body';
      out.push(new Paragraph({ style, children: inline(b.tokens, b.role === 'quote' ? { italics: true } : b.role === 'code' ? { font: CODE_FONT } : {}) }));
      break;
    }
    case 'list':
      b.itemTokens.forEach((runs, i) => {
        const marker = b.ordered ? new TextRun({ text: `${i + 1}. `, color: hex(t.primary), bold: true }) : new TextRun({ text: '• ', color: hex(t.primary) });
        out.push(new Paragraph({ style: b.ordered ? 'OB_List_Number' : 'OB_List_Bullet', children: [marker, ...inline(runs)] }));
      });
      break;
    case 'code': {
      if (b.language) out.push(new Paragraph({ style: 'OB_Body_Small', spacing: { after: 0 }, children: [new TextRun({ text: b.language, color: hex(t.primary), bold: true, font: CODE_FONT })] }));
      const lines = b.code.split('\n');
      const w = String(lines.length).length;
      for (const [i, line] of lines.entries()) {
        out.push(new Paragraph({ style: 'OB_Code_Block', children: [new TextRun({ text: `${String(i + 1).padStart(w)}  │ `, color: '9CA3AF' }), new TextRun({ text: line })] }));
      }
      out.push(new Paragraph({ style: 'OB_Body', children: [] }));
      break;
    }
    case 'table':
      out.push(table(b.headers, b.rows, t, b.headerTokens, b.rowTokens), new Paragraph({ style: 'OB_Body', children: [] }));
      break;
    case 'image':
      out.push(...(await imageParagraphs(b.url, b.alt, host)));
      break;
    case 'chart': {
      out.push(new Paragraph({ style: 'OB_Body', children: [new TextRun({ text: '📊 ' + (b.chartTitle || 'Chart'), bold: true, color: hex(t.primary) })] }));
      const rows = b.chartData.labels.map((l, i) => [l, ...b.chartData.datasets.map((d) => String(d.data[i] ?? ''))]);
      out.push(table(['类别', ...b.chartData.datasets.map((d) => d.label)], rows, t), new Paragraph({ style: 'OB_Body', children: [] }));
      break;
    }
  }
  if (b.slideBreak === 'after') {
    out.push(new Paragraph({ border: { bottom: { style: BorderStyle.SINGLE, size: 6, color: 'D1D5DB', space: 1 } }, children: [] }));
  }
  return out;
}

const CN_DIGITS = ['〇', '一', '二', '三', '四', '五', '六', '七', '八', '九'];

// "二〇二六年十二月二十七日".
export function chineseDate(d: Date): string {
  const year = [...String(d.getFullYear())].map((c) => CN_DIGITS[Number(c)]).join('');
  const small = (n: number) => (n < 10 ? CN_DIGITS[n] : (n >= 20 ? CN_DIGITS[Math.floor(n / 10)] : '') + '十' + (n % 10 ? CN_DIGITS[n % 10] : ''));
  return `${year}年${small(d.getMonth() + 1)}月${small(d.getDate())}日`;
}

function coverPage(t: WordTemplate, title: string, cover: WordCover): Paragraph[] {
  const date = cover.date ?? new Date();
  const author = cover.author || 'System Generated';
  const company = cover.company || 'ORBITANE INTELLIGENCE';
  const dateText = date.toLocaleDateString('zh-CN');
  const center = AlignmentType.CENTER;
  const space = (before: number) => new Paragraph({ spacing: { before }, children: [] });
  const titleRun = (color: string, size = 56, font = t.headingFont) => new TextRun({ text: title, bold: true, size, color: hex(color), font });
  const sub = cover.subtitle ? [new Paragraph({ alignment: center, spacing: { before: 240 }, children: [new TextRun({ text: cover.subtitle, size: 28, color: '6B7280', font: t.bodyFont })] })] : [];
  const meta = (align: (typeof AlignmentType)[keyof typeof AlignmentType], color = '4B5563') => [
    new Paragraph({ alignment: align, spacing: { before: 120 }, children: [new TextRun({ text: author, size: 24, color, font: t.bodyFont })] }),
    new Paragraph({ alignment: align, spacing: { before: 120 }, children: [new TextRun({ text: company, size: 24, color, font: t.bodyFont })] }),
    new Paragraph({ alignment: align, spacing: { before: 120 }, children: [new TextRun({ text: dateText, size: 24, color, font: t.bodyFont })] }),
  ];
  const bar = (color: string) => new Paragraph({ border: { bottom: { style: BorderStyle.SINGLE, size: 24, color: hex(color), space: 1 } }, children: [] });
  let body: Paragraph[];
  switch (t.cover) {
    case 'official_red':
      body = [
        space(1200),
        new Paragraph({ alignment: center, children: [new TextRun({ text: company + '文件', bold: true, size: 64, color: 'DC2626', font: 'SimSun' })] }),
        bar('#DC2626'),
        space(600),
        new Paragraph({ alignment: center, children: [titleRun('#111827', 44, 'SimSun')] }),
        ...sub,
        space(2400),
        new Paragraph({ alignment: AlignmentType.RIGHT, children: [new TextRun({ text: chineseDate(date), size: 28, font: 'SimSun' })] }),
      ];
      break;
    case 'tech_dark':
    case 'geometric':
    case 'magazine':
      body = [bar(t.accent), space(2400), new Paragraph({ alignment: AlignmentType.LEFT, children: [titleRun(t.primary, 60)] }), ...sub, bar(t.secondary), space(1800), ...meta(AlignmentType.LEFT)];
      break;
    case 'biz_modern':
      body = [space(1800), bar(t.secondary), new Paragraph({ alignment: AlignmentType.LEFT, spacing: { before: 240 }, children: [titleRun(t.primary, 60)] }), ...sub, space(2400), ...meta(AlignmentType.LEFT)];
      break;
    case 'typographic':
    case 'academic':
      body = [space(2600), new Paragraph({ alignment: center, children: [titleRun(t.primary, 52)] }), ...sub, space(3000), ...meta(center)];
      break;
    default:
      body = [space(2200), new Paragraph({ alignment: center, children: [titleRun(t.primary)] }), ...sub, bar(t.primary), space(2600), ...meta(center)];
  }
  return [...body, new Paragraph({ children: [new PageBreak()] })];
}

export interface WordOptions {
  cover?: boolean | WordCover;
}

// The bytes of a document tree as a Word file.
export async function wordBytes(tree: DocTree, templateId: string | undefined, themeColor: string | null | undefined, host: ExportHost, options: WordOptions = {}): Promise<Uint8Array> {
  const t = wordTemplate(templateId, themeColor);
  const title = tree.meta.title;
  const parts = await Promise.all(tree.blocks.map((b) => blockChildren(b, t, host)));
  const headings = tree.blocks.filter((b) => b.type === 'heading').length;
  const toc = headings >= 3 ? [new Paragraph({ style: 'OB_Body', alignment: AlignmentType.CENTER, children: [new TextRun({ text: '目录', bold: true, size: 32, font: t.headingFont, color: hex(t.primary) })] }), new TableOfContents('目录', { hyperlink: true, headingStyleRange: '1-3' }), new Paragraph({ children: [new PageBreak()] })] : [];
  const cover = options.cover === false ? [] : coverPage(t, title, typeof options.cover === 'object' ? options.cover : { subtitle: tree.meta.subtitle, author: tree.meta.author, company: tree.meta.company });
  const edge = { style: BorderStyle.SINGLE, size: 4, color: hex(lighten(t.primary, 0.6)), space: 24 };
  const pageBorder = t.pageBorder ? { borders: { pageBorderTop: edge, pageBorderBottom: edge, pageBorderLeft: edge, pageBorderRight: edge } } : {};
  const doc = new Document({
    title,
    creator: 'Orbitane',
    features: { updateFields: toc.length > 0 },
    background: t.background !== '#FFFFFF' ? { color: hex(t.background) } : undefined,
    styles: { default: { document: { run: { font: t.bodyFont } } }, paragraphStyles: styles(t) },
    sections: [{
      properties: { page: { ...pageBorder }, titlePage: cover.length > 0 },
      headers: t.header ? { default: new Header({ children: [new Paragraph({ alignment: AlignmentType.RIGHT, children: [new TextRun({ text: title || 'Document', size: 18, color: '6B7280' })] })] }) } : undefined,
      footers: {
        default: new Footer({
          children: [
            new Paragraph({ alignment: AlignmentType.CENTER, children: [new TextRun({ size: 18, color: '6B7280', children: ['第 ', PageNumber.CURRENT, ' 页  共 ', PageNumber.TOTAL_PAGES, ' 页'] })] }),
            new Paragraph({ alignment: AlignmentType.CENTER, children: [new TextRun({ text: '保密文件', size: 16, color: '9CA3AF' })] }),
          ],
        }),
      },
      children: [...cover, ...toc, ...parts.flat()],
    }],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}

export function createWordExporter(host: ExportHost) {
  const exporter = {
    async exportFromMarkdown(markdown: string, fileName = WORD_DEFAULT_NAME, templateId = 'edu_v1', themeColor?: string | null, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, async () => {
        const drawn = await renderChartBlocks(String(markdown ?? ''), host);
        const tree = markdownToTree(drawn, { log: (l) => host.log.warn(l) });
        tree.meta.title = titleFor(tree, fileName, WORD_DEFAULT_NAME);
        return save(await wordBytes(tree, templateId, themeColor, host), fileName, folder);
      });
    },
    async exportFromAST(tree: DocTree, fileName = WORD_DEFAULT_NAME, templateId = 'edu_v1', themeColor?: string | null, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, async () => save(await wordBytes(tree, templateId, themeColor, host), fileName, folder));
    },
  };
  const save = (data: Uint8Array, fileName: string | undefined, folder?: string | null) => saveExport(host, { data, fileName, defaultName: WORD_DEFAULT_NAME, kind: KINDS.docx, folder });
  return exporter;
}
export type WordExporter = ReturnType<typeof createWordExporter>;

// The document exporters: Word, PDF, Excel, Markdown and plain text, over one host.
import { createExcelExporter } from './excel';
import type { ExportHost } from './host';
import { createMarkdownExporter } from './markdown';
import { createPdfExporter } from './pdf';
import { createWordExporter } from './word';

export * from './chart_data';
export { chartOfBlock, chartOption, renderChartBlocks } from './charts';
export * from './excel';
export * from './host';
export { imageTimings } from './images';
export * from './markdown';
export * from './pdf';
export * from './pdf_themes';
export { BROWSER_DOWNLOAD, DESKTOP_ONLY, exportFileName } from './save';
export * from './tree';
export * from './word';
export * from './word_templates';

export interface Exporters {
  word: ReturnType<typeof createWordExporter>;
  pdf: ReturnType<typeof createPdfExporter>;
  excel: ReturnType<typeof createExcelExporter>;
  markdown: ReturnType<typeof createMarkdownExporter>;
  // The facade: Markdown in, a saved path (or null) out.
  generateWordDoc(markdown: string, fileName?: string, templateId?: string, themeColor?: string | null, folder?: string | null): Promise<string | null>;
  generatePdf(markdown: string, fileName?: string, themeId?: string, themeColor?: string | null, folder?: string | null): Promise<string | null>;
  generateTxt(markdown: string, fileName?: string, folder?: string | null): Promise<string | null>;
  generateMarkdown(markdown: string, fileName?: string, folder?: string | null): Promise<string | null>;
}

export function createExporters(host: ExportHost): Exporters {
  const word = createWordExporter(host);
  const pdf = createPdfExporter(host);
  const excel = createExcelExporter(host);
  const markdown = createMarkdownExporter(host);
  return {
    word,
    pdf,
    excel,
    markdown,
    generateWordDoc: (md, fileName, templateId, themeColor, folder) => word.exportFromMarkdown(md, fileName, templateId, themeColor, folder),
    generatePdf: (md, fileName, themeId, themeColor, folder) => pdf.exportFromMarkdown(md, fileName, themeId, themeColor, folder),
    generateTxt: (md, fileName, folder) => markdown.exportPlainText(md, fileName, folder),
    generateMarkdown: (md, fileName, folder) => markdown.exportFromText(md, fileName, folder),
  };
}

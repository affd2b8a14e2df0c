// Markdown and plain-text files.
import type { ExportHost } from './host';
import { guarded, KINDS, saveExport } from './save';
import { markdownToText, treeToMarkdown, type DocTree } from './tree';

export const MARKDOWN_DEFAULT_NAME = '导出文档.md';
export const TEXT_DEFAULT_NAME = '导出文档.txt';
const FAIL = 'Markdown export failed:';

const utf8 = (s: string) => new TextEncoder().encode(s);

export function createMarkdownExporter(host: ExportHost) {
  return {
    exportFromText(text: string, fileName = MARKDOWN_DEFAULT_NAME, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, () => saveExport(host, { data: utf8(String(text ?? '')), fileName, defaultName: MARKDOWN_DEFAULT_NAME, kind: KINDS.md, folder }));
    },
    exportFromAST(tree: DocTree, fileName = MARKDOWN_DEFAULT_NAME, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, () => saveExport(host, { data: utf8(treeToMarkdown(tree)), fileName, defaultName: MARKDOWN_DEFAULT_NAME, kind: KINDS.md, folder }));
    },
    // Markdown reduced to plain text in a .txt file.
    exportPlainText(markdown: string, fileName = TEXT_DEFAULT_NAME, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, () => saveExport(host, { data: utf8(markdownToText(markdown)), fileName, defaultName: TEXT_DEFAULT_NAME, kind: KINDS.txt, folder }));
    },
  };
}
export type MarkdownExporter = ReturnType<typeof createMarkdownExporter>;

// Document export timings, Node only, no program:
// - Word: a 200-block document against a minimal one (one paragraph) with the same text;
// - PDF: 50 pages of Chinese text with the packed Chinese font against the same text with the
//   standard fonts (which draw it as placeholders), time and size.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web export
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { packCjkFont } from '../../web/build/cjk_font.mjs';
import { markdownToTree, pdfBytes, SERVED_FONTS, wordBytes, type DocTree } from '../../web/flow/export';
import { memoryHost } from '../../tests/web/unit/support/export_host';
import { median } from './ready_mark';

const SENTENCE = '本季度营业收入稳步增长，成本控制取得成效，团队协作持续改进。';

async function timed(run: () => Promise<Uint8Array>, times = 7): Promise<{ ms: number; bytes: number }> {
  await run();
  const ms: number[] = [];
  let bytes = 0;
  for (let i = 0; i < times; i++) {
    const t = performance.now();
    bytes = (await run()).length;
    ms.push(performance.now() - t);
  }
  return { ms: median(ms), bytes };
}

describe('export', () => {
  it('Word: 200 blocks against one paragraph of the same text', { timeout: 300_000 }, async () => {
    const parts: string[] = [];
    for (let i = 0; i < 200; i++) {
      const k = i % 5;
      parts.push(k === 0 ? `## 第${i}节` : k === 1 ? SENTENCE : k === 2 ? `- ${SENTENCE}\n- ${SENTENCE}` : k === 3 ? `| 项 | 值 |\n|---|---|\n| ${i} | ${SENTENCE} |` : '```\n' + SENTENCE + '\n```');
    }
    const rich = markdownToTree(parts.join('\n\n'));
    expect(rich.blocks).toHaveLength(200);
    const text = rich.blocks.map((b) => ('text' in b ? b.text : b.type === 'list' ? b.items.join(' ') : b.type === 'table' ? b.rows.flat().join(' ') : b.type === 'code' ? b.code : '')).join(' ');
    const minimal = markdownToTree(text);
    const host = memoryHost();
    const a = await timed(() => wordBytes(rich, 'edu_v1', null, host));
    const b = await timed(() => wordBytes(minimal, 'edu_v1', null, host));
    console.log(`Word: 200 blocks ${a.ms.toFixed(1)} ms (${a.bytes} B), one paragraph ${b.ms.toFixed(1)} ms (${b.bytes} B), ratio ${(a.ms / b.ms).toFixed(2)}x (median of 7)`);
  });

  it('PDF: 50 Chinese pages with the packed font against the standard fonts', { timeout: 300_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'orbitane-bench-'));
    try {
      expect(await packCjkFont(join(dir, 'f.ttf'))).toBe(true);
      const font = new Uint8Array(readFileSync(join(dir, 'f.ttf')));
      const cjk = memoryHost({ fetch: async (u) => (SERVED_FONTS.includes(u) ? new Response(font as BlobPart) : new Response('', { status: 404 })) });
      const plain = memoryHost({ fetch: async () => new Response('', { status: 404 }) });
      const tree: DocTree = markdownToTree(Array.from({ length: 700 }, () => SENTENCE.repeat(3)).join('\n\n'));
      const pages = async (host: typeof cjk) => {
        const { PDFDocument } = await import('pdf-lib');
        return (await PDFDocument.load(await pdfBytes(tree, 'simple', null, host, { cover: false }))).getPageCount();
      };
      const n = await pages(cjk);
      expect(n).toBeGreaterThanOrEqual(50);
      const a = await timed(() => pdfBytes(tree, 'simple', null, cjk, { cover: false }), 5);
      const b = await timed(() => pdfBytes(tree, 'simple', null, plain, { cover: false }), 5);
      console.log(`PDF: ${n} pages, Chinese font ${a.ms.toFixed(0)} ms (${a.bytes} B), standard fonts ${b.ms.toFixed(0)} ms (${b.bytes} B), ratio ${(a.ms / b.ms).toFixed(2)}x time, ${(a.bytes / b.bytes).toFixed(1)}x size (median of 5)`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// The AI node handler's text work: a resource block of 20 resources of 50,000 characters each
// assembled against a plain join of the same texts, and a 2 MB generated page made self-contained
// (widget, icon, manifest) against one replace pass over it (a global pattern, so the whole page is read).
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web ai_node
import { describe, expect, it } from 'vitest';
import { finishPage } from '../../web/flow/ai_node';
import { resourceTextBlock } from '../../web/flow/ai_node/resources';
import { time } from './ready_mark';


describe('AI node handler', () => {
  it('20 × 50,000-character resources: the block against a plain join', () => {
    const assets = Array.from({ length: 20 }, (_, i) => ({ name: `r${i}.txt`, content: String.fromCharCode(97 + i).repeat(50_000) }));
    const texts = assets.map((a) => a.content);
    let sink = 0;
    for (let i = 0; i < 20; i++) sink += resourceTextBlock(assets).length + texts.join('\n').length;
    const block = time(200, () => (sink += resourceTextBlock(assets).length));
    const join = time(200, () => (sink += texts.join('\n').length));
    expect(sink).toBeGreaterThan(0);
    console.log(`resource block ${block.toFixed(3)} ms, plain join ${join.toFixed(3)} ms; ratio ${(block / join).toFixed(2)}x`);
  });

  it('a 2 MB page: made self-contained against one replace pass', () => {
    const row = '<tr><td>数据 row</td><td>value 12345</td></tr>\n';
    const body = row.repeat(Math.ceil((2 * 1024 * 1024) / row.length));
    const page = `<!DOCTYPE html><html><head><title>t</title></head><body><main><table>${body}</table></main></body></html>`;
    const options = { kbProjectId: 'kb_1', title: 'Report', gateway: 'http://127.0.0.1:9507', now: new Date(0) };
    let sink = 0;
    for (let i = 0; i < 10; i++) sink += finishPage(page, options).length + page.replace('</head>', '<meta name="x"></head>').length;
    const finish = time(60, () => (sink += finishPage(page, options).length));
    const replace = time(60, () => (sink += page.replace(/<\/body>/gi, '<i></i></body>').length));
    expect(sink).toBeGreaterThan(0);
    console.log(`2 MB page: finished ${finish.toFixed(3)} ms, one replace pass ${replace.toFixed(3)} ms; ratio ${(finish / replace).toFixed(2)}x`);
  });
});

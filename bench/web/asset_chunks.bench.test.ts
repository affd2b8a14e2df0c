// Retrieval chunks of a 5 MB text (windows, ids, metadata, batches of 20) against a bare loop
// slicing the same windows. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web asset_chunks
import { describe, expect, it } from 'vitest';
import { inBatches, retrievalChunks } from '../../web/flow/assets';
import { median } from './ready_mark';

describe('asset loader chunking', () => {
  it('5 MB into retrieval chunks against a slicing loop', { timeout: 120_000 }, () => {
    const para = '这是一段用于检索测试的正文，包含中文与 English words 以及数字 12345。\n';
    let text = '';
    while (text.length < 5_000_000) text += para;
    let n = 0;
    const uuid = () => 'id-' + ++n;
    const viaLoader = () => {
      const t = performance.now();
      const batches = inBatches(retrievalChunks(text, '/data/big.txt', uuid));
      if (!batches.length) throw new Error('no chunks');
      return performance.now() - t;
    };
    const plain = () => {
      const t = performance.now();
      const out: string[] = [];
      for (let i = 0; i < text.length; i += 450) {
        out.push(text.slice(i, i + 500));
        if (i + 500 >= text.length) break;
      }
      if (!out.length) throw new Error('no chunks');
      return performance.now() - t;
    };
    viaLoader();
    plain();
    const a: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 9; i++) {
      a.push(viaLoader());
      b.push(plain());
    }
    const am = median(a);
    const bm = median(b);
    expect(am).toBeGreaterThan(0);
    console.log(`5 MB: retrieval chunks ${am.toFixed(1)} ms, slicing loop ${bm.toFixed(1)} ms, ratio ${(am / bm).toFixed(2)}x (median of 9)`);
  });
});

// A model's 200 kB flow draft (fenced, prompts written over several lines) read by the flow
// generator against JSON.parse of the same draft already clean, and the same answer without raw line
// breaks; the goal is at most 3×.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web flow_generation
import { describe, expect, it } from 'vitest';
import { extractDraft } from '../../web/flow/generation/extract';
import { time } from './ready_mark';

describe('flow generation', () => {
  it('a 200 kB answer: the draft reader against JSON.parse', () => {
    const nodes = [];
    for (let i = 0; JSON.stringify(nodes).length < 200_000; i++) nodes.push({ title: `步骤 ${i}`, config: { actionType: 'semantic', prompt: `处理 {{步骤 ${i - 1}}} 的结果 {"k": [${i}]}\n第二行说明 `.repeat(4) } });
    const clean = JSON.stringify({ name: 'N', description: 'D', nodes });
    const raw = '```json\n' + clean.replace(/\\n/g, '\n') + '\n```';
    let sink = 0;
    for (let i = 0; i < 10; i++) sink += JSON.stringify(extractDraft(raw)).length + JSON.stringify(JSON.parse(clean)).length;
    const read = time(40, () => (sink += (extractDraft(raw) as { nodes: unknown[] }).nodes.length));
    const fenced = '```json\n' + clean + '\n```';
    const readClean = time(40, () => (sink += (extractDraft(fenced) as { nodes: unknown[] }).nodes.length));
    const parse = time(40, () => (sink += (JSON.parse(clean) as { nodes: unknown[] }).nodes.length));
    expect(sink).toBeGreaterThan(0);
    console.log(`200 kB draft: read with raw line breaks ${read.toFixed(3)} ms (ratio ${(read / parse).toFixed(2)}x), read when clean ${readClean.toFixed(3)} ms (ratio ${(readClean / parse).toFixed(2)}x), JSON.parse ${parse.toFixed(3)} ms`);
  });
});

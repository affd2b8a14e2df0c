// The interface's folders are layered: each may import only from itself and the folders before
// it. The global API scripts come first and import no package, since they run before anything.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const WEB = resolve(import.meta.dirname, '../../../web');
const LAYERS = ['api', 'pages', 'storage', 'shell', 'flow', 'skills', 'ai', 'workbench', 'assistant', 'cloud', 'entries'];

function sources(dir: string): string[] {
  let out: string[] = [];
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return out;
  }
  for (const n of names) {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) out = out.concat(sources(p));
    else if (/\.(ts|mts|js|mjs|vue)$/.test(n)) out.push(p);
  }
  return out;
}

function importsOf(text: string): string[] {
  const found: string[] = [];
  const patterns = [/\bimport\s+(?:type\s+)?[^'"()]*?\bfrom\s*['"]([^'"]+)['"]/g, /\bimport\s*['"]([^'"]+)['"]/g, /\bexport\s+[^'"]*?\bfrom\s*['"]([^'"]+)['"]/g, /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g];
  for (const re of patterns) for (const m of text.matchAll(re)) found.push(m[1]);
  return found;
}

function layerOf(file: string): number {
  return LAYERS.indexOf(relative(WEB, file).split(/[\\/]/)[0]);
}

describe('layers', () => {
  it('finds the imports of each form', () => {
    const text = `import a from './a';\nimport type { B } from "../b";\nimport './side';\nexport { c } from './c';\nconst d = import('./d');`;
    expect(importsOf(text).sort()).toEqual(['../b', './a', './c', './d', './side']);
  });

  it('no folder imports from a folder after it', () => {
    const faults: string[] = [];
    for (const [i, layer] of LAYERS.entries()) {
      for (const file of sources(join(WEB, layer))) {
        for (const spec of importsOf(readFileSync(file, 'utf8'))) {
          const rel = relative(WEB, file);
          if (!spec.startsWith('.')) {
            if (layer === 'api') faults.push(`${rel} imports the package ${spec}`);
            continue;
          }
          const target = resolve(dirname(file), spec);
          const j = layerOf(target);
          if (j < 0 || j > i) faults.push(`${rel} imports ${relative(WEB, target)}`);
        }
      }
    }
    expect(faults).toEqual([]);
  });
});

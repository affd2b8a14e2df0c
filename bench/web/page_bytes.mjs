// The bytes a built page loads at start: its scripts and style sheets from Vite's manifest, raw and
// Brotli (quality 11, as the program stores them).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

export function fileBytes(dist, file) {
  const bytes = readFileSync(join(dist, file));
  return { raw: bytes.length, br: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length };
}

export function pageBytes(manifest, dist, entry) {
  const files = new Set();
  const visit = (key) => {
    const e = manifest[key];
    if (!e || files.has(e.file)) return;
    files.add(e.file);
    for (const c of e.css ?? []) files.add(c);
    for (const i of e.imports ?? []) visit(i);
  };
  visit(entry);
  return [...files].map((f) => fileBytes(dist, f)).reduce((a, b) => ({ raw: a.raw + b.raw, br: a.br + b.br }), { raw: 0, br: 0 });
}

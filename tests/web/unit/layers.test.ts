// The interface's folders are layered: each may import only from itself and the folders before
// it. The global API scripts come first and import no package, since they run before anything.
// Above the others, windows/ holds one folder per window of the page catalogue, and no window's
// folder imports another's: windows talk through events and the window manager. Views (.vue) live
// only in windows/, pages/widgets/ and, shown by several windows, the interaction panels of
// workbench/interaction/ and the schedule panels of workbench/panels/. Only entries/ chooses
// implementations: no other module keeps a service of its own making or a setter that swaps one in;
// in the folders the entries assemble from parts, no module keeps state or exports what can change.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { PAGES } from '../../../web/pages/catalogue';

const WEB = resolve(import.meta.dirname, '../../../web');
const LAYERS = ['api', 'pages', 'storage', 'shell', 'ai', 'flow', 'skills', 'workbench', 'assistant', 'cloud', 'windows', 'entries'];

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

const parts = (file: string) => relative(WEB, file).split(/[\\/]/);
const layerOf = (file: string) => LAYERS.indexOf(parts(file)[0]);
// The window folder of a file under windows/, else null.
const windowOf = (file: string) => (parts(file)[0] === 'windows' && parts(file).length > 2 ? parts(file)[1] : null);

// Every source of a layer with its relative imports resolved.
function layered(): { rel: string; file: string; text: string; layer: number; targets: string[]; packages: string[] }[] {
  const out = [];
  for (const [layer, name] of LAYERS.entries()) {
    for (const file of sources(join(WEB, name))) {
      const text = readFileSync(file, 'utf8');
      const specs = importsOf(text);
      out.push({
        rel: relative(WEB, file),
        file,
        text,
        layer,
        targets: specs.filter((s) => s.startsWith('.')).map((s) => resolve(dirname(file), s)),
        packages: specs.filter((s) => !s.startsWith('.')),
      });
    }
  }
  return out;
}

// What swaps or keeps a service outside entries/: a setter of a module's binding, an exported
// binding that can be reassigned, a service made on first use and kept.
const CHOOSING: [RegExp, string][] = [
  [/^export\s+let\s/m, 'exports a reassignable binding'],
  [/^export\s+function\s+set[A-Z]\w*\s*\([^)]*\)[^{]*\{\s*\w+\s*=[^;]*;?\s*\}/m, 'exports a setter of a module binding'],
  [/\?\?=\s*new\s+[A-Z]/, 'keeps a service made on first use'],
];
// Folders whose services are made from the parts the entries give: each module's state lives in
// what its factory makes, so nothing is left at module level for another module to set.
const ASSEMBLED = ['storage/settings', 'ai'];

// What a module keeps or exports that someone could change: a binding at module level, an
// exported object that is not frozen (a pattern aside: it is only read).
function changeable(text: string, exports: Record<string, unknown>): string[] {
  const out: string[] = [];
  if (/^(?:export\s+)?(?:let|var)\s/m.test(text)) out.push('keeps state at module level');
  for (const [name, value] of Object.entries(exports)) {
    if (value !== null && typeof value === 'object' && !(value instanceof RegExp) && !Object.isFrozen(value)) out.push(`exports ${name}, which can be changed`);
  }
  return out;
}

describe('layers', () => {
  it('finds the imports of each form', () => {
    const text = `import a from './a';\nimport type { B } from "../b";\nimport './side';\nexport { c } from './c';\nconst d = import('./d');`;
    expect(importsOf(text).sort()).toEqual(['../b', './a', './c', './d', './side']);
  });

  it('finds what chooses an implementation', () => {
    const chosen = (text: string) => CHOOSING.filter(([re]) => re.test(text)).map(([, what]) => what);
    expect(chosen('export let host = null;')).toEqual(['exports a reassignable binding']);
    expect(chosen('let api = null;\nexport function setApi(a: Api | null): void {\n  api = a;\n}')).toEqual(['exports a setter of a module binding']);
    expect(chosen('export function windowManager() {\n  instance ??= new WindowManager(deps);\n}')).toEqual(['keeps a service made on first use']);
    expect(chosen('export function setTheme(t: Theme) {\n  apply(t);\n  save(t);\n}\nconst names = new Set();')).toEqual([]);
  });

  it('finds what a module keeps that can be changed', () => {
    const cases: [string, Record<string, unknown>, string[]][] = [
      ['let loaded = false;\nexport function load() {\n  let inner = 1;\n}', {}, ['keeps state at module level']],
      ['export const deps = { files: null };', { deps: { files: null } }, ['exports deps, which can be changed']],
      ['export const FIELDS = Object.freeze([]);', { FIELDS: Object.freeze(['a']), KEY: 'ob-sk-', FORM: /^ob-sk-/, make: () => ({}) }, []],
    ];
    for (const [text, exports, want] of cases) expect(changeable(text, exports)).toEqual(want);
  });

  it('no folder imports from a folder after it', () => {
    const faults: string[] = [];
    for (const s of layered()) {
      if (LAYERS[s.layer] === 'api') for (const p of s.packages) faults.push(`${s.rel} imports the package ${p}`);
      for (const t of s.targets) {
        const j = layerOf(t);
        if (j < 0 || j > s.layer) faults.push(`${s.rel} imports ${relative(WEB, t)}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('windows/ holds one folder per window of the catalogue, none importing another', () => {
    const names = new Set(PAGES.flatMap((p) => [p.page, p.label]));
    const faults: string[] = [];
    for (const s of layered()) {
      if (LAYERS[s.layer] !== 'windows') continue;
      const own = windowOf(s.file);
      if (own === null) faults.push(`${s.rel} is outside a window's folder`);
      else if (!names.has(own)) faults.push(`${s.rel}: ${own} is no window of the catalogue`);
      for (const t of s.targets) {
        const other = windowOf(t);
        if (other !== null && other !== own) faults.push(`${s.rel} imports ${relative(WEB, t)}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('views live only in windows/, pages/widgets/, workbench/interaction/ and workbench/panels/', () => {
    const views = readdirSync(WEB)
      .filter((n) => n !== 'node_modules' && n !== 'dist')
      .flatMap((n) => sources(join(WEB, n)))
      .map((f) => relative(WEB, f))
      .filter((r) => r.endsWith('.vue'));
    expect(views.filter((r) => !/^(windows|pages[\\/]widgets|workbench[\\/](?:interaction|panels))[\\/]/.test(r))).toEqual([]);
  });

  it('only entries/ chooses implementations', () => {
    const faults: string[] = [];
    for (const s of layered()) {
      if (LAYERS[s.layer] === 'entries') continue;
      for (const [re, what] of CHOOSING) if (re.test(s.text)) faults.push(`${s.rel} ${what}`);
    }
    expect(faults).toEqual([]);
  });

  it('the assembled folders keep no state at module level and export nothing that can change', async () => {
    const faults: string[] = [];
    for (const s of layered()) {
      if (!ASSEMBLED.some((dir) => s.rel.startsWith(dir + '/'))) continue;
      for (const what of changeable(s.text, await import(s.file))) faults.push(`${s.rel} ${what}`);
    }
    expect(faults).toEqual([]);
  });
});

// What a page's script loads before it runs: its entry and every module it imports, leaving out
// imports of types (erased) and imports made when first used (`import(...)`); with `packages`, the
// packages those modules import.
function loadedAtStart(entry: string, packages?: Set<string>): string[] {
  const seen = new Set<string>();
  const resolveFile = (base: string) => [base, `${base}.ts`, join(base, 'index.ts')].find((p) => statSync(p, { throwIfNoEntry: false })?.isFile());
  const walk = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    const text = readFileSync(file, 'utf8');
    const specs = [...text.matchAll(/\bimport\s+(?!type\s)[^'"()]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*['"]([^'"]+)['"]|\bexport\s+(?!type\s)[^'"]*?\bfrom\s*['"]([^'"]+)['"]/g)].map((m) => m[1] ?? m[2] ?? m[3]);
    for (const s of specs) {
      if (!s.startsWith('.')) {
        packages?.add(s);
        continue;
      }
      const target = resolveFile(resolve(dirname(file), s));
      if (target) walk(target);
    }
  };
  walk(join(WEB, 'entries', entry));
  return [...seen].map((f) => relative(WEB, f));
}

describe('what a window loads at start', () => {
  // The skills and the document readers are megabytes of script, the model adapters tens of
  // kilobytes: a window that runs no flow and makes no model call must not pay for them before it
  // shows.
  it.each(['index.ts', 'login.ts', 'onboarding.ts'])('%s loads neither the skills nor the flow engine nor the document readers nor the model adapters', (entry) => {
    const loaded = loadedAtStart(entry);
    expect(loaded).toContain(`entries/${entry}`);
    expect(loaded.filter((r) => /^(skills|flow[\\/](engine|parsers|assets|export|ai_node)|ai[\\/]service)[\\/]/.test(r))).toEqual([]);
  });

  // The windows that run flows load the engine, the skills, the readers and writers of documents
  // and the model adapters with their first run, export or model call; at start they have only
  // the small helpers their views share with them (file names, conditions, the rule sandbox).
  it.each(['workbench.ts', 'flow-editor.ts'])('%s loads the engine, the skills, the document code and the model adapters when first used', (entry) => {
    const packages = new Set<string>();
    const loaded = loadedAtStart(entry, packages);
    expect(loaded).toContain(`entries/${entry}`);
    expect(loaded.filter((r) => /^(skills[\\/](?!handlers[\\/]sandbox\.ts$)|flow[\\/](engine[\\/]orchestrator|parsers[\\/](?!images\.ts$)|assets[\\/](?!names\.ts$)|export|ai_node)|ai[\\/]service[\\/]|entries[\\/](flow_services|ai_service)\.ts$)/.test(r))).toEqual([]);
    const documents = ['docx', 'exceljs', 'mammoth', 'jszip', 'pdf-lib', '@pdf-lib/fontkit', 'pdfjs-dist', 'turndown', 'js-yaml', 'echarts'];
    expect(documents.filter((p) => packages.has(p))).toEqual([]);
  });
});

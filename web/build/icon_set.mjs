// The icon set as the pages use it. Every icon of the set is a module of its own under
// /assets/icons/<Component>.js, loaded the first time a page shows it. A page carries only the
// registry of the icons its sources name ("ph:..." literals, found when the build starts, with
// every component such a name can resolve to); the list of the whole set is a chunk of its own,
// loaded when a page is asked for a name outside the registry (a flow's icon, say).
//   import { USED_ICONS, loadIconNames, loadIconModule } from 'virtual:orbitane-icons';
//   import { BUILTIN_FILLS } from 'virtual:orbitane-icons/fills';   // the filled drawings of a few icons
// In the dev server and the unit tests the modules are the package's own files.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const ID = 'virtual:orbitane-icons';
const ALL = `${ID}/icon-names`;
const FILLS = `${ID}/fills`;
const SUFFIX = '.vue.mjs';
const WEIGHTS = ['fill', 'bold', 'duotone', 'thin', 'light'];
// Drawn by the icon-picture renderer without loading anything.
export const BUILTIN_FILL_NAMES = ['lightning', 'chart-bar', 'briefcase', 'star', 'chat-centered-text', 'sparkle', 'film-strip', 'file-text', 'cube', 'robot'];

const pascal = (kebab) =>
  kebab
    .split('-')
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join('');

function sourcesOf(dir, out = []) {
  for (const n of readdirSync(dir)) {
    if (n === 'node_modules' || n === 'dist' || n.startsWith('.')) continue;
    const p = join(dir, n);
    if (statSync(p).isDirectory()) sourcesOf(p, out);
    else if (/\.(ts|vue|mjs|js)$/.test(n) && !n.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

// The components that the icon names of the sources can resolve to: each name's own, its alias,
// the name without its weight and that one's alias, as far as the set has them. Resolving a name
// of the sources against this registry therefore gives what the whole set would give.
export function usedIcons(webRoot, all) {
  const aliases = {};
  const aliasFile = readFileSync(resolve(webRoot, 'pages/widgets/icon_names.ts'), 'utf8');
  for (const m of aliasFile.matchAll(/\b(Ph[A-Za-z0-9]+):\s*'(Ph[A-Za-z0-9]+)'/g)) aliases[m[1]] = m[2];
  const used = new Set();
  for (const file of sourcesOf(webRoot)) {
    for (const m of readFileSync(file, 'utf8').matchAll(/["'`]ph:([a-z0-9]+(?:-[a-z0-9]+)*)["'`]/g)) {
      const kebab = m[1];
      const suffix = WEIGHTS.find((w) => kebab.endsWith(`-${w}`));
      const candidates = [`Ph${pascal(kebab)}`];
      if (suffix) candidates.push(`Ph${pascal(kebab.slice(0, -suffix.length - 1))}`);
      for (const c of [...candidates]) if (aliases[c]) candidates.push(aliases[c]);
      for (const c of candidates) if (all.has(c)) used.add(c);
    }
  }
  for (const n of BUILTIN_FILL_NAMES) used.add(`Ph${pascal(n)}`);
  return [...used].sort();
}

// The inner drawing (the <g> of the fill weight) of an icon, rendered from the package's module.
async function fillDrawing(dir, component) {
  const { createSSRApp, h } = await import('vue');
  const { renderToString } = await import('vue/server-renderer');
  const mod = await import(pathToFileURL(resolve(dir, component + SUFFIX)).href);
  const html = await renderToString(createSSRApp({ render: () => h(mod.default, { weight: 'fill' }) }));
  const view = /viewBox="([^"]+)"/.exec(html)?.[1] ?? '0 0 256 256';
  const inner = html
    .replace(/^<svg[^>]*>/, '')
    .replace(/<\/svg>$/, '')
    .replace(/<!--[^>]*-->/g, '');
  return { viewBox: view, inner };
}

/** @param {string} webRoot */
export function iconSet(webRoot) {
  const dir = resolve(webRoot, 'node_modules/@phosphor-icons/vue/dist/icons');
  const names = readdirSync(dir)
    .filter((f) => f.endsWith(SUFFIX) && /^Ph[A-Za-z0-9]+\.vue\.mjs$/.test(f))
    .map((f) => f.slice(0, -SUFFIX.length))
    .sort();
  const all = new Set(names);
  /** @type {'build' | 'serve' | 'test'} */
  let mode = 'build';
  const list = (xs) => `${JSON.stringify(xs.map((n) => n.slice(2)).join(','))}.split(',').filter(Boolean).map((n) => 'Ph' + n)`;
  return {
    name: 'orbitane-icon-set',
    /** @param {unknown} _config @param {{ command: string, mode: string }} env */
    config(_config, env) {
      mode = env.mode === 'test' ? 'test' : env.command === 'build' ? 'build' : 'serve';
    },
    /** @param {string} id */
    resolveId(id) {
      return id === ID || id === ALL || id === FILLS ? '\0' + id : null;
    },
    /** @param {string} id */
    async load(id) {
      if (id === '\0' + ALL) return `export const ICON_NAMES = ${list(names)};`;
      if (id === '\0' + FILLS) {
        const fills = {};
        for (const n of BUILTIN_FILL_NAMES) fills[n] = await fillDrawing(dir, `Ph${pascal(n)}`);
        return `export const BUILTIN_FILLS = ${JSON.stringify(fills)};`;
      }
      if (id !== '\0' + ID) return null;
      const at =
        mode === 'build'
          ? "new URL('./icons/' + name + '.js', import.meta.url).href"
          : `${JSON.stringify((mode === 'serve' ? '/@fs' : '') + dir + '/')} + name + ${JSON.stringify(SUFFIX)}`;
      return [
        `export const USED_ICONS = ${list(usedIcons(webRoot, all))};`,
        `export const loadIconNames = () => import(${JSON.stringify(ALL)}).then((m) => m.ICON_NAMES);`,
        `export const loadIconModule = (name) => import(/* @vite-ignore */ ${at}).then((m) => m.default);`,
      ].join('\n');
    },
    buildStart() {
      if (mode !== 'build') return;
      for (const n of names) this.emitFile({ type: 'chunk', id: resolve(dir, n + SUFFIX), fileName: `assets/icons/${n}.js`, preserveSignature: 'strict' });
    },
  };
}

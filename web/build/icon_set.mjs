// The icon set as the pages use it: every icon of the set is a module of its own under
// /assets/icons/<Component>.js, and the pages carry only the list of names
// (import { ICON_NAMES, loadIconModule } from 'virtual:orbitane-icons'). In the dev server and
// the unit tests the modules are the package's own files.
import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';

const ID = 'virtual:orbitane-icons';
const RESOLVED = '\0' + ID;
const SUFFIX = '.vue.mjs';

/** @param {string} webRoot */
export function iconSet(webRoot) {
  const dir = resolve(webRoot, 'node_modules/@phosphor-icons/vue/dist/icons');
  const names = readdirSync(dir)
    .filter((f) => f.endsWith(SUFFIX) && /^Ph[A-Za-z0-9]+\.vue\.mjs$/.test(f))
    .map((f) => f.slice(0, -SUFFIX.length))
    .sort();
  /** @type {'build' | 'serve' | 'test'} */
  let mode = 'build';
  return {
    name: 'orbitane-icon-set',
    /** @param {unknown} _config @param {{ command: string, mode: string }} env */
    config(_config, env) {
      mode = env.mode === 'test' ? 'test' : env.command === 'build' ? 'build' : 'serve';
    },
    /** @param {string} id */
    resolveId(id) {
      return id === ID ? RESOLVED : null;
    },
    /** @param {string} id */
    load(id) {
      if (id !== RESOLVED) return null;
      const at =
        mode === 'build'
          ? "new URL('./icons/' + name + '.js', import.meta.url).href"
          : `${JSON.stringify((mode === 'serve' ? '/@fs' : '') + dir + '/')} + name + ${JSON.stringify(SUFFIX)}`;
      return [
        `export const ICON_NAMES = ${JSON.stringify(names.map((n) => n.slice(2)).join(','))}.split(',').map((n) => 'Ph' + n);`,
        `export const loadIconModule = (name) => import(/* @vite-ignore */ ${at}).then((m) => m.default);`,
      ].join('\n');
    },
    buildStart() {
      if (mode !== 'build') return;
      for (const n of names) this.emitFile({ type: 'chunk', id: resolve(dir, n + SUFFIX), fileName: `assets/icons/${n}.js`, preserveSignature: 'strict' });
    },
  };
}

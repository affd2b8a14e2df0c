// The mini-app SDK, built once from its sources into two classic scripts: served with the pages as
// /sdk/orbitane-app-sdk.js and /sdk/ob-components.js, and the same texts for the interface to write
// into plain HTML pages and generated mini-apps:
//   import { app, components } from 'virtual:orbitane-sdk';
// and the built-in e-book reader page of generated mini-apps, its script inlined:
//   import { page } from 'virtual:orbitane-sdk/epub-reader';
import { readFile } from 'node:fs/promises';
import { resolve } from 'node:path';
import { build } from 'vite';

const ID = 'virtual:orbitane-sdk';
const READER = `${ID}/epub-reader`;
const READER_PAGE = 'shell/applet/reader/reader.html';
const READER_SCRIPT = 'shell/applet/reader/reader_entry.ts';
const SCRIPTS = {
  app: { entry: 'shell/applet/sdk/app_entry.ts', file: 'orbitane-app-sdk.js' },
  components: { entry: 'shell/applet/sdk/components_entry.ts', file: 'ob-components.js' },
};

// One source file bundled into a self-contained classic script, returned as text.
export async function classicScript(root, entry, name) {
  const out = await build({
    root,
    configFile: false,
    logLevel: 'warn',
    publicDir: false,
    build: {
      write: false,
      target: 'es2022',
      minify: true,
      reportCompressedSize: false,
      lib: { entry: resolve(root, entry), formats: ['iife'], name, fileName: () => 'out.js' },
    },
  });
  const result = Array.isArray(out) ? out[0] : out;
  const chunk = result.output.find((o) => o.type === 'chunk');
  if (!chunk) throw new Error('no script built from ' + entry);
  return chunk.code;
}

// The reader page with its script in place of the marker ("</script" inside escaped).
export async function readerPage(root) {
  const html = await readFile(resolve(root, READER_PAGE), 'utf8');
  const script = await classicScript(root, READER_SCRIPT, '__orbitane_epub_reader');
  const marker = '<!-- reader-script -->';
  if (!html.includes(marker)) throw new Error(READER_PAGE + ' has no script marker');
  return html.replace(marker, () => '<script>' + script.replace(/<\/(script)/gi, '<\\/$1') + '</script>');
}

export function miniAppSdk(root) {
  let texts = null;
  let reader = null;
  const built = () =>
    (texts ??= (async () => {
      const out = {};
      for (const [key, s] of Object.entries(SCRIPTS)) out[key] = await classicScript(root, s.entry, `__orbitane_sdk_${key}`);
      return out;
    })());
  return {
    name: 'orbitane-mini-app-sdk',
    resolveId(id) {
      if (id === ID || id === READER) return '\0' + id;
      return null;
    },
    async load(id) {
      if (id === '\0' + READER) return `export const page = ${JSON.stringify(await (reader ??= readerPage(root)))};`;
      if (id !== '\0' + ID) return null;
      const t = await built();
      return Object.keys(SCRIPTS)
        .map((k) => `export const ${k} = ${JSON.stringify(t[k])};`)
        .join('\n');
    },
    async generateBundle() {
      const t = await built();
      for (const [key, s] of Object.entries(SCRIPTS)) this.emitFile({ type: 'asset', fileName: `sdk/${s.file}`, source: t[key] });
    },
  };
}

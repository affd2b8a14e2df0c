// Fills each page's boot markers with the inline scripts and styles that must run before any
// style sheet or module. In the head: <!--boot:head--> (theme and splash style),
// <!--boot:head:skeleton--> (theme and the workbench skeleton's style) or
// <!--boot:head:transparent--> (the always-light transparent pages). In the body, after #app:
// <!--boot:splash--> or <!--boot:skeleton-->, with the script that drops it.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const dir = resolve(import.meta.dirname, '../pages/boot');
/** @param {string} name */
const read = (name) => squeeze(readFileSync(resolve(dir, name), 'utf8'));

// Drops comment lines and indentation: these run inline in every page.
/** @param {string} source @returns {string} */
export function squeeze(source) {
  return source
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('//'))
    .join('\n');
}

// The logo the splash shows above its spinner: it is what the first frame paints.
const LOGO = squeeze(readFileSync(resolve(import.meta.dirname, '../public/orbitane.svg'), 'utf8')).replace('<svg ', '<svg class="logo" ');

/** @returns {Record<string, string>} */
export function bootMarkup() {
  const splashScript = `<script>${read('splash.js')}</script>`;
  const skeletonCols =
    '<div class="col"><div class="bar"></div><div class="bar short"></div><div class="block"></div></div>' +
    `<div class="col"><div class="bar short"></div>${LOGO}<div class="block"></div></div>` +
    '<div class="col"><div class="bar"></div><div class="block"></div></div>';
  return {
    head: `<script>${read('theme.js')}</script><style>${read('splash.css')}</style>`,
    'head:skeleton': `<script>${read('theme.js')}</script><style>${read('skeleton.css')}</style>`,
    'head:transparent': `<script>${read('theme-transparent.js')}</script><style>${read('splash-transparent.css')}</style>`,
    splash: `<div id="splash" aria-hidden="true">${LOGO}<div class="spinner"></div></div>${splashScript}`,
    skeleton: `<div id="splash" class="skeleton" aria-hidden="true">${skeletonCols}</div>${splashScript}`,
  };
}

// A style sheet in the head holds back the first frame until it has loaded; after the splash it
// holds back only what follows it, while the page's module still waits for it before it runs.
/** @param {string} html @returns {string} */
export function moveStyleSheets(html) {
  const links = [];
  const rest = html.replace(/<link rel="stylesheet"[^>]*>\s*/g, (tag) => {
    links.push(tag.trim());
    return '';
  });
  return links.length ? rest.replace('</body>', `${links.join('')}\n  </body>`) : html;
}

/** @returns {import('vite').Plugin[]} */
export function bootHtml() {
  return [
    {
      name: 'orbitane-boot-html',
      transformIndexHtml: {
        order: 'pre',
        /** @param {string} html @param {{ filename: string }} ctx */
        handler(html, ctx) {
          const parts = bootMarkup();
          return html.replace(/<!--boot:([a-z:]+)-->/g, (_m, /** @type {string} */ name) => {
            const part = parts[name];
            if (part === undefined) throw new Error(`${ctx.filename}: unknown boot marker ${name}`);
            return part;
          });
        },
      },
    },
    { name: 'orbitane-boot-html-sheets', transformIndexHtml: { order: 'post', handler: moveStyleSheets } },
  ];
}

// Fills each page's boot markers with the inline scripts and styles that must run before any
// style sheet or module. In the head: <!--boot:head--> (theme and splash style),
// <!--boot:head:skeleton--> (theme and the workbench skeleton's style) or
// <!--boot:head:transparent--> (the always-light transparent pages). In the body, after #app:
// <!--boot:splash--> or <!--boot:skeleton-->, with the script that drops it.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin } from 'vite';

const dir = resolve(import.meta.dirname, '../pages/boot');
const read = (name: string) => squeeze(readFileSync(resolve(dir, name), 'utf8'));

// Drops comment lines and indentation: these run inline in every page.
export function squeeze(source: string): string {
  return source
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('//'))
    .join('\n');
}

export function bootMarkup(): Record<string, string> {
  const splashScript = `<script>${read('splash.js')}</script>`;
  const skeletonCols =
    '<div class="col"><div class="bar"></div><div class="bar short"></div><div class="block"></div></div>' +
    '<div class="col"><div class="bar short"></div><div class="block"></div></div>' +
    '<div class="col"><div class="bar"></div><div class="block"></div></div>';
  return {
    head: `<script>${read('theme.js')}</script><style>${read('splash.css')}</style>`,
    'head:skeleton': `<script>${read('theme.js')}</script><style>${read('skeleton.css')}</style>`,
    'head:transparent': `<script>${read('theme-transparent.js')}</script><style>${read('splash-transparent.css')}</style>`,
    splash: `<div id="splash" aria-hidden="true"><div class="spinner"></div></div>${splashScript}`,
    skeleton: `<div id="splash" class="skeleton" aria-hidden="true">${skeletonCols}</div>${splashScript}`,
  };
}

export function bootHtml(): Plugin {
  return {
    name: 'orbitane-boot-html',
    transformIndexHtml: {
      order: 'pre',
      handler(html, ctx) {
        const parts = bootMarkup();
        return html.replace(/<!--boot:([a-z:]+)-->/g, (_m, name: string) => {
          const part = parts[name];
          if (part === undefined) throw new Error(`${ctx.filename}: unknown boot marker ${name}`);
          return part;
        });
      },
    },
  };
}

// The Content-Security-Policy of every page, written beside the pages as /__policy.json (URL path ->
// policy) for the shell to send with each page. Scripts come only from the application itself and
// from the inline scripts the build put into the page or the shell puts first into it (by their
// hashes), so markup that slips into a page runs nothing; and the page reaches only the program's
// own origins (its own, where browser mode also serves the bridge's socket and the files; the
// desktop shell's asset protocol; the local gateway), so nothing a model writes makes it fetch
// from anywhere else.
import { createHash } from 'node:crypto';
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { resolve } from 'node:path';

// Pages that open frames name what they may show; every other page shows none.
export const FRAME_SOURCES = {};

// The local gateway at its default address (pages reach it at another port through the backend).
export const GATEWAY_ORIGINS = 'http://127.0.0.1:9507 http://localhost:9507';
const OWN = "'self' asset:";

/** @param {string} text */
export const scriptHash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

// The text of a shell script as the browser-mode shell inlines it: it cannot end its element.
/** @param {string} text */
export const asInlined = (text) => text.replace(/<\/script/gi, (m) => `<\\/${m.slice(2)}`);

// The bodies of the classic and module scripts written inline in a page.
/** @param {string} html @returns {string[]} */
export function inlineScripts(html) {
  const out = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(m[1])) out.push(m[2]);
  }
  return out;
}

/** @param {string} page URL path @param {string} html @param {string[]} shellScripts */
export function pagePolicy(page, html, shellScripts) {
  const hashes = [...new Set([...inlineScripts(html), ...shellScripts.map(asInlined)].map(scriptHash))];
  const frames = FRAME_SOURCES[page] ?? "'none'";
  return [
    "default-src 'self'",
    `script-src 'self' ${hashes.join(' ')}`.trim(),
    // Inline styles run nothing; what a style could fetch is held by img-src and font-src.
    `style-src 'self' 'unsafe-inline'`,
    `img-src ${OWN} data: blob:`,
    `media-src ${OWN} data: blob:`,
    `font-src 'self' data:`,
    `connect-src ${OWN} data: blob: ${GATEWAY_ORIGINS}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    `frame-src ${frames}`,
  ].join('; ');
}

/** @param {string} out the built folder @param {string[]} shellScriptPaths */
export async function writePolicies(out, shellScriptPaths) {
  const shellScripts = await Promise.all(shellScriptPaths.map((p) => readFile(resolve(out, p), 'utf8')));
  /** @type {Record<string, string>} */
  const policies = {};
  for (const f of (await readdir(out)).filter((f) => f.endsWith('.html')).sort()) {
    policies[`/${f}`] = pagePolicy(`/${f}`, await readFile(resolve(out, f), 'utf8'), shellScripts);
  }
  await writeFile(resolve(out, '__policy.json'), `${JSON.stringify(policies, null, 1)}\n`);
}

// The windows that run flows, opened by a signed-in user: the workbench's and the flow editor's
// script loaded at start (their page's JS + CSS, raw and Brotli, from Vite's manifest), and the
// time from navigation to the first screen ready, against an empty Vue + Pinia page served by
// the same program build; and the flow editor on a flow of 200 nodes from navigation to its
// 200th row, against a bare Vue page building 200 rows. Interleaved rounds, medians.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web flow_windows
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { startOrbitane, type Orbitane } from '../../tests/web/e2e/harness';
import { useFakeProviderProgram, useUserWindows } from '../../tests/web/e2e/provider_env';
import type { OrchestratorProbe } from '../../tests/web/e2e/probe/orchestrator';
import { buildRefs } from './build_refs.mjs';
import { fileBytes, pageBytes } from './page_bytes.mjs';
import { timedPair } from './ready_mark';

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'fw-bench');
const ROUNDS = Number(process.env.ORBITANE_ROUNDS ?? 9);
const NODES = 200;
let refs = '';
let ref: Orbitane;
let refContext: BrowserContext;

beforeAll(async () => {
  refs = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-refs-'));
  await buildRefs(refs);
  ref = await startOrbitane([`--pages=${refs}`]);
  refContext = await env.browser.newContext();
}, 120_000);
afterAll(async () => {
  await refContext?.close();
  await ref?.stop();
  rmSync(refs, { recursive: true, force: true });
});

// Navigation of a new page of `context` to `url` until `selector` is there, in ms.
async function navigation(context: BrowserContext, url: string, selector: string): Promise<number> {
  const page = await context.newPage();
  const t = performance.now();
  await page.goto(url);
  await page.waitForSelector(selector, { state: 'attached', timeout: 30_000 });
  const ms = performance.now() - t;
  await page.close();
  return ms;
}

// The scripts and style sheets a built reference page names.
function refBytes(file: string): { raw: number; br: number } {
  const html = readFileSync(join(refs, file), 'utf8');
  const names = [...html.matchAll(/(?:src|href)="\/?(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  return [...new Set(names)].map((n) => fileBytes(refs, n)).reduce((a, b) => ({ raw: a.raw + b.raw, br: a.br + b.br }), { raw: 0, br: 0 });
}

const READY = '#app[data-app-ready="true"]';
const kb = (n: number) => `${(n / 1024).toFixed(0)} KB`;

describe('the windows that run flows', () => {
  it('start script and ready time against an empty page; 200 rows of the editor against a bare page', { timeout: 600_000 }, async () => {
    await user.main().evaluate(async (n) => {
      const r = (window as unknown as { __run: OrchestratorProbe }).__run;
      const nodes = Array.from({ length: n }, (_, i) => ({ id: 'b' + i, title: `节点 ${i + 1}`, config: { actionType: 'semantic', prompt: `第 ${i + 1} 步` } }));
      await r.flows.upsertFlow({ id: 'flow-fw-200', name: '二百', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'FW200' }) });
      await r.flows.upsertFlow({ id: 'flow-fw-1', name: '一', icon: 'ph:note', canvas_data: JSON.stringify({ nodes: nodes.slice(0, 1) }), flow_config: JSON.stringify({ shortId: 'FW1' }) });
    }, NODES);

    const dist = join(dirname(process.env.ORBITANE_EXE!), 'web', 'dist');
    const manifest = JSON.parse(readFileSync(`${dist}.manifest.json`, 'utf8'));
    const empty = refBytes('empty.html');
    const c = user.context();
    const emptyPage = () => navigation(refContext, ref.page('empty.html', 'main'), READY);
    let k = 0;
    const f = (x: number) => x.toFixed(0);
    for (const [file, label, query] of [
      ['workbench.html', 'workbench-flow-fw-1', { flowId: 'flow-fw-1' }],
      ['flow-editor.html', 'flow-editor-flow-fw-1', { flowId: 'flow-fw-1' }],
    ] as const) {
      const b = pageBytes(manifest, dist, file);
      const [win, bare] = await timedPair(() => navigation(c, env.ob.page(file, `${label}-${k++}`, query), READY), emptyPage, ROUNDS);
      console.log(`${file}: ${kb(b.raw)} at start (${kb(b.br)} Brotli; the empty page ${kb(empty.raw)}, ${kb(empty.br)}), ready ${f(win)} ms, the empty page ${f(bare)} ms, ratio ${(win / bare).toFixed(2)}x`);
      expect(b.raw).toBeGreaterThan(empty.raw);
    }

    const row = `[data-flow-node-index="${NODES - 1}"]`;
    const [editor, rows] = await timedPair(
      () => navigation(c, env.ob.page('flow-editor.html', `flow-editor-flow-fw-200-${k++}`, { flowId: 'flow-fw-200' }), row),
      () => navigation(refContext, ref.page('rows.html', 'main', { rows: String(NODES) }), `[data-row="${NODES - 1}"]`),
      ROUNDS,
    );
    console.log(`flow editor with ${NODES} nodes: navigation to the ${NODES}th row ${f(editor)} ms, a bare page building ${NODES} rows ${f(rows)} ms, ratio ${(editor / rows).toFixed(2)}x`);
  });
});

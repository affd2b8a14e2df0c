// The flow editor: opening a flow cold (a new page reads its flow) against a pre-created editor
// handed the flow by its activation event, each until the flow's header shows; and typing a "/"
// filter into the prompt of a node with 500 inputs against typing into a bare text area.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web flow_editor
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useFakeProviderProgram, useUserWindows } from '../../tests/web/e2e/provider_env';
import type { OrchestratorProbe } from '../../tests/web/e2e/probe/orchestrator';
import { median } from './ready_mark';

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'fe-bench');
const ROUNDS = 7;
const run = (p: Page) => p.evaluate.bind(p);

describe('the flow editor', () => {
  it('cold against pre-created open, and the "/" filter over 500 inputs against a bare text area', { timeout: 240_000 }, async () => {
    const main = user.main();
    await run(main)(async () => {
      const r = (window as unknown as { __run: OrchestratorProbe }).__run;
      const nodes = [{ id: 'b1', title: '汇总', config: { actionType: 'semantic', prompt: '' } }];
      await r.flows.upsertFlow({ id: 'flow-bench', name: '基准', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'BENCH1' }) });
      for (let i = 0; i < 500; i++) {
        await r.flows.saveAsset({ id: 'in-' + i, flow_id: 'flow-bench', type: 'txt', name: `资料${i}.txt`, path: '', metadata: {} });
        await r.flows.bindAssetToNode('flow-bench', 'b1', 'in-' + i, 'input');
      }
    });
    const header = (p: Page) => p.waitForSelector('[data-flow-header]:has-text("BENCH1")', { timeout: 20_000 });

    const cold: number[] = [];
    const warm: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = performance.now();
      const page = await user.open('flow-editor.html', `flow-editor-flow-ben${i}`, { flowId: 'flow-bench' }, '[data-flow-editor]');
      await header(page);
      cold.push(performance.now() - t0);
      await page.close();

      const label = `flow-editor-prewarm-${i}`;
      const pre = await user.context().newPage();
      await pre.goto(env.ob.page('flow-editor.html', label, { preWarm: '1' }));
      await pre.waitForSelector('#app[data-app-ready="true"]', { state: 'attached' });
      const t1 = performance.now();
      await run(main)((l) => window.__ORBITANE__!.event.emit('activate-flow-editor', { flowId: 'flow-bench', targetLabel: l }), label);
      await header(pre);
      warm.push(performance.now() - t1);
      await pre.close();
    }

    const page = await user.open('flow-editor.html', 'flow-editor-flow-benchs', { flowId: 'flow-bench' }, '[data-flow-editor]');
    await page.click('[data-flow-node-index="0"]');
    await page.waitForSelector('[data-input="in-499"]', { timeout: 30_000 });
    await run(page)(() => {
      const bare = document.createElement('textarea');
      bare.id = 'bare';
      document.body.appendChild(bare);
    });
    const typed = '/资料49';
    const timeTyping = async (selector: string) => {
      const times: number[] = [];
      for (let i = 0; i < ROUNDS; i++) {
        await page.fill(selector, '');
        await page.focus(selector);
        const t = performance.now();
        await page.keyboard.type(typed);
        // Both end on what the user sees: the typed text, and for the prompt the menu's last match.
        await page.waitForFunction(([sel, text]) => (document.querySelector(sel) as HTMLTextAreaElement).value === text, [selector, typed] as const);
        if (selector === '[data-prompt]') await page.waitForSelector('[data-slash-item="in-499"]');
        times.push(performance.now() - t);
        await page.keyboard.press('Escape');
      }
      return median(times);
    };
    const filtered = await timeTyping('[data-prompt]');
    const bare = await timeTyping('#bare');
    expect(await page.$$eval('[data-slash-item]', (x) => x.length)).toBe(0);
    await page.close();

    const f = (x: number) => x.toFixed(1);
    console.log(`open: cold ${f(median(cold))} ms, pre-created ${f(median(warm))} ms, ratio ${(median(cold) / median(warm)).toFixed(2)}`);
    console.log(`typing "${typed}": prompt with 500 inputs ${f(filtered)} ms, bare text area ${f(bare)} ms, ratio ${(filtered / bare).toFixed(2)}`);
  });
});

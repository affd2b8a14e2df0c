// The resource panel in the flow editor window: files imported through the file dialog (a
// same-name file asks before it replaces), a folder dropped onto the window (in browser mode the
// drop's paths come from the test, as the desktop shell would send them), the tabs, a skill
// package whose entry names are refused, and a second skill bound to a node replacing the first.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import JSZip from 'jszip';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { routeCalls } from './harness';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'rp-root');
let main: Page;
let inputs = '';
const picks: string[][] = [];
const asked: string[] = [];

beforeAll(async () => {
  main = user.main();
  inputs = join(user.root(), 'inputs');
  mkdirSync(join(inputs, 'docs', 'sub'), { recursive: true });
  mkdirSync(join(inputs, 'again'), { recursive: true });
  writeFileSync(join(inputs, 'report.pdf'), '%PDF-1.4');
  writeFileSync(join(inputs, 'again', 'Report.PDF'), '%PDF-1.4 v2');
  writeFileSync(join(inputs, 'docs', 'a.md'), '# A');
  writeFileSync(join(inputs, 'docs', 'sub', 'b.png'), 'png');
  const bad = new JSZip();
  bad.file('skill.md', '# S\nbody');
  bad.file('../escape.txt', 'x', { createFolders: false });
  writeFileSync(join(inputs, 'bad.zip'), await bad.generateAsync({ type: 'uint8array' }));
  writeFileSync(join(inputs, 'one.json'), JSON.stringify({ name: 'One', description: 'first' }));
  writeFileSync(join(inputs, 'two.json'), JSON.stringify({ name: 'Two', description: 'second' }));
  await routeCalls(user.context(), (cmd, args) => {
    if (cmd === 'plugin:dialog|open') return { result: picks.shift() ?? null };
    if (cmd === 'plugin:dialog|ask') {
      asked.push(String(args.title) + ': ' + String(args.message));
      return { result: true };
    }
    return undefined;
  });
  await main.evaluate(async () => {
    const nodes = [{ id: 'n1', title: '整理', config: { actionType: 'semantic', prompt: '整理' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-rp-1', name: '资料', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'RP1234' }) });
  });
});

const names = (page: Page) => page.$$eval('[data-resource-list] [data-resource]', (els) => els.map((e) => e.getAttribute('data-resource')));
const stored = () => main.evaluate(async () => (await window.__run.flows.fetchFlowAssets('flow-rp-1')).map((a) => ({ name: a.name, type: a.type, meta: a.metadata })));

async function openPanel(): Promise<Page> {
  const page = await user.open('flow-editor.html', 'flow-editor-flow-rp-', { flowId: 'flow-rp-1' }, '[data-flow-editor]');
  await page.click('[data-action=resources]');
  await page.waitForSelector('[data-resource-panel-body]');
  return page;
}

describe('the resource panel', () => {
  it('imports through the dialog, asks before replacing a same-name file, and takes a dropped folder', { timeout: 90_000 }, async () => {
    const page = await openPanel();
    picks.push([join(inputs, 'report.pdf')]);
    await page.click('[data-action=import]');
    await expect.poll(() => names(page), { timeout: 10_000 }).toEqual(['report.pdf']);
    expect(asked).toEqual([]);

    picks.push([join(inputs, 'again', 'Report.PDF')]);
    await page.click('[data-action=import]');
    await expect.poll(() => names(page), { timeout: 10_000 }).toEqual(['Report.PDF']);
    expect(asked).toEqual(['发现同名文件: 检测到资源仓库中已存在名为 "report.pdf" 的文件。是否替换现有文件？']);

    await page.evaluate(() => window.__ORBITANE__!.event.emit('orbitane://drag-drop', { type: 'enter' }));
    await page.waitForSelector('[data-drop-overlay]');
    await page.evaluate((p) => window.__ORBITANE__!.event.emit('orbitane://drag-drop', { type: 'drop', paths: [p] }), join(inputs, 'docs'));
    await page.waitForSelector('[data-drop-overlay]', { state: 'detached' });
    await expect.poll(async () => (await names(page)).sort(), { timeout: 10_000 }).toEqual(['Report.PDF', 'a.md', 'docs']);
    await page.click('[data-tab=media]');
    expect(await names(page)).toEqual(['b.png']);
    const docs = (await stored()).find((a) => a.name === 'docs')!;
    expect(docs).toMatchObject({ type: 'other', meta: { subType: 'folder', childCount: 2, importSource: 'drag-drop' } });
    await page.close();
  });

  it('refuses a skill package with an unsafe entry name, and a second skill bound to a node replaces the first', { timeout: 90_000 }, async () => {
    const page = await openPanel();
    await page.click('[data-tab=skill]');
    picks.push([join(inputs, 'bad.zip')]);
    await page.click('[data-action=import-skill]');
    await expect.poll(() => page.textContent('.sleek-toast'), { timeout: 10_000 }).toContain('⚠️ 导入失败: Skill 压缩包包含不安全路径: ../escape.txt');
    for (const f of ['one.json', 'two.json']) {
      picks.push([join(inputs, f)]);
      await page.click('[data-action=import-skill]');
      await expect.poll(() => names(page), { timeout: 10_000 }).toContain(f === 'one.json' ? 'One' : 'Two');
    }

    // The node's "引用技能" opens the panel as the node's skill selector.
    await page.click('[data-flow-node-index="0"]');
    await page.click('.fe-skills button:has-text("引用技能")');
    await page.waitForSelector('[data-tab=file].dim');
    const bound = () => main.evaluate(async () => (await window.__run.flows.fetchFlowNodeAssetBindings('flow-rp-1')).filter((b) => b.bound_node_id === 'n1').map((b) => b.name));
    await page.click('[data-resource="One"]');
    await expect.poll(bound, { timeout: 10_000 }).toEqual(['One']);
    await page.click('.fe-skills button:has-text("更换技能")');
    await page.click('[data-resource="Two"]');
    await expect.poll(bound, { timeout: 10_000 }).toEqual(['Two']);
    await page.close();
  });
});

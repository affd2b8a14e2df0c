// A skill package compiled into the open flow from the flow editor's node list: the ZIP chosen in
// the file dialog, the model's steps (one of them asking the user, which becomes a review node),
// the review dialog with the execution blueprint and its diagram, and the applied nodes with the
// package's resources and the blueprint stored as the flow's assets.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import JSZip from 'jszip';
import { beforeAll, describe, expect, it } from 'vitest';
import { routeCalls } from './harness';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const user = useUserWindows(env, 'sp-root');
let zipPath = '';
const picks: string[] = [];

const SKILL = `---
name: 会议纪要
description: 把会议录音整理为纪要
---
# 会议纪要

## 1. 整理要点
阅读 references/minutes-guide.md，提取决议和待办。

## 2. 输出纪要
按 templates/minutes.md 输出会议纪要报告。
`;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  const dir = join(user.root(), 'inputs');
  mkdirSync(dir, { recursive: true });
  const zip = new JSZip();
  zip.file('minutes/SKILL.md', SKILL);
  zip.file('minutes/references/minutes-guide.md', '# 纪要规范\n每条决议写明负责人。');
  zip.file('minutes/templates/minutes.md', '# {{会议主题}}\n## 决议\n## 待办');
  zip.file('minutes/scripts/export.py', 'print("export")');
  zipPath = join(dir, 'minutes.zip');
  writeFileSync(zipPath, await zip.generateAsync({ type: 'uint8array' }));
  await routeCalls(user.context(), (cmd) => (cmd === 'plugin:dialog|open' ? { result: picks.shift() ?? null } : undefined));
  await user.main().evaluate(async () => {
    const nodes = [{ id: 'old1', title: '旧步骤', config: { actionType: 'semantic', prompt: '旧' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-sp-1', name: '纪要', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'SP1234' }) });
  });
});

describe('skill package import', () => {
  it('compiles a package into reviewed nodes, shows its blueprint, and applies it to the flow', { timeout: 120_000 }, async () => {
    const steps = {
      optionsConfig: null,
      steps: [
        { title: '确认会议信息', instruction: '请用户填写会议主题和参会人', actionType: 'hmi', interactionConfig: { type: 'form' } },
        { title: '整理要点', instruction: '阅读 references/minutes-guide.md，基于 {{确认会议信息}} 提取决议和待办', actionType: 'semantic', boundResourcePaths: ['references/minutes-guide.md'] },
        { title: '输出纪要', instruction: '按 templates/minutes.md 输出会议纪要报告', actionType: 'semantic' },
      ],
    };
    const answer = (content: string) => ({ body: { choices: [{ message: { role: 'assistant', content } }] } });
    env.fake.script('POST', '/v1/chat/completions', answer('```json\n' + JSON.stringify(steps) + '\n```'), answer('{}'));
    const page = await user.open('flow-editor.html', 'flow-editor-flow-sp-', { flowId: 'flow-sp-1' }, '[data-flow-editor]');
    await page.waitForSelector('[data-flow-node-index="0"]');
    picks.push(zipPath);
    await page.click('[data-action=import-skill-flow]');
    const dialog = page.locator('[data-skill-review]');
    await dialog.waitFor({ timeout: 30_000 });
    expect(await dialog.textContent()).toContain('入口：SKILL.md');
    expect(await dialog.textContent()).toContain('应用后将替换当前 1 个节点。');
    expect(await dialog.locator('[data-skill-review-summary]').textContent()).toBe(' 将导入 3 个节点和 4 项资源 ');
    expect(await dialog.locator('[data-blueprint-nodes]').textContent()).toContain('需审核');
    expect(await dialog.locator('[data-blueprint-risks]').textContent()).toContain('包含待审核脚本应用');
    await dialog.locator('[data-diagram=drawn] svg').waitFor({ timeout: 20_000 });
    expect(await dialog.locator('[data-diagram=drawn] svg').textContent()).toContain('段落: 1. 整理要点');
    await page.screenshot({ path: join(shots, 'skill-import-review.png') });

    await page.click('[data-action=apply-skill-import]');
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    // Node 1 is selected, its title in the rename box.
    const titles = () => page.$$eval('[data-flow-node-index]', (els) => els.map((e) => e.querySelector('input')?.value ?? e.querySelector('.fe-node-title')?.textContent));
    await expect.poll(titles).toEqual(['确认会议信息', '整理要点', '输出纪要']);
    await page.screenshot({ path: join(shots, 'skill-import-applied.png') });
    // The blueprint asset previews as the blueprint, not as its JSON.
    await page.click('[data-action=resources]');
    await page.click('[data-tab=file]');
    await page.click('[data-resource-list] [data-resource="skill_execution_manifest.json"]');
    const preview = page.locator('[data-preview-blueprint] [data-blueprint]');
    await preview.waitFor({ timeout: 10_000 });
    expect(await preview.textContent()).toContain('节点执行设计');
    await preview.locator('[data-diagram=drawn] svg').waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, 'skill-blueprint-preview.png') });
    await page.click('[data-action=close-preview]');
    const stored = await user.main().evaluate(async () => {
      await window.__run.flows.loadFlows();
      const f = window.__run.flows.flows.find((x) => x.id === 'flow-sp-1')!;
      const canvas = typeof f.canvas_data === 'string' ? JSON.parse(f.canvas_data) : f.canvas_data;
      const nodes = (canvas.nodes as { title: string; config: { actionType: string; prompt: string } }[]).map((n) => [n.title, n.config.actionType, n.config.prompt]);
      const all = await window.__run.flows.fetchFlowAssets('flow-sp-1');
      const assets = all.map((a) => [a.name, a.type, a.metadata.isSkillManifest === true]);
      return { nodes, assets, guide: all.find((a) => a.name === 'minutes-guide.md')?.path ?? '' };
    });
    expect(stored.nodes.map(([t, a]) => [t, a])).toEqual([['确认会议信息', 'custom'], ['整理要点', 'semantic'], ['输出纪要', 'semantic']]);
    expect(stored.nodes[1][2]).toContain('{{minutes-guide.md}}');
    expect(stored.assets).toEqual(expect.arrayContaining([['minutes-guide.md', 'file', false], ['export.py', 'app', false], ['skill_execution_manifest.json', 'file', true]]));
    // The package's files are kept in the user's folder.
    expect(stored.guide.startsWith(join(user.root(), 'profiles', 'u1', 'skills', 'imported'))).toBe(true);
    expect(readFileSync(stored.guide, 'utf8')).toBe('# 纪要规范\n每条决议写明负责人。');
    await page.close();
  });
});

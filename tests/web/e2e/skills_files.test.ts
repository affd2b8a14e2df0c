// The file skills in a window of the program, on a temporary folder: a plan renames three
// pictures by a template, and an organize dry run lists what it would move and moves nothing.
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';
import type { SkillsProbe } from './probe/skills';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'skills.ts', false);
let page: Page;

beforeAll(async () => {
  const context = await env.browser.newContext();
  await probe.serve(context);
  page = await context.newPage();
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__skills' in window);
});

function skill(actionId: string, payload: Record<string, unknown>) {
  return page.evaluate(
    ({ actionId, payload }) => (window as unknown as { __skills: SkillsProbe }).__skills.skill(actionId, payload),
    { actionId, payload },
  );
}

describe('file skills in a window', () => {
  it('renames img_a..img_c to img_09..img_11 by a template, beside a name already taken', async () => {
    const dir = join(env.ob.home, 'rename');
    mkdirSync(dir, { recursive: true });
    for (const n of ['a', 'b', 'c']) writeFileSync(join(dir, 'shot_' + n + '.jpg'), n);
    writeFileSync(join(dir, 'notes.txt'), 'keep');
    const r = await skill('fs.batch_rename', { sourceDir: dir, pattern: '*.jpg', template: 'img_##', startNumber: 9 });
    expect(r.status, JSON.stringify(r.error)).toBe('success');
    expect(r.data).toMatchObject({ status: 'success', renamedCount: 3, failedCount: 0 });
    expect(readdirSync(dir).sort()).toEqual(['img_09.jpg', 'img_10.jpg', 'img_11.jpg', 'notes.txt']);
  });

  it('lists what an organize dry run would move without moving it', async () => {
    const dir = join(env.ob.home, 'organize');
    mkdirSync(dir, { recursive: true });
    for (const n of ['1.png', '2.png', '3.png', 'x.xyz']) writeFileSync(join(dir, n), n);
    const r = await skill('fs.organize', { directory: dir, dryRun: true });
    expect(r.status, JSON.stringify(r.error)).toBe('success');
    expect(r.data).toMatchObject({ dryRun: true, totalFiles: 4, movedCount: 0, message: '预览模式：共 4 个文件可分为 2 个类别' });
    expect(Object.keys((r.data as { categories: object }).categories).sort()).toEqual(['其他', '图片'].sort());
    expect(readdirSync(dir).sort()).toEqual(['1.png', '2.png', '3.png', 'x.xyz']);

    const moved = await skill('fs.organize', { directory: dir });
    expect(moved.data).toMatchObject({ movedCount: 4, skippedCount: 0 });
    expect(readdirSync(join(dir, '图片')).sort()).toEqual(['1.png', '2.png', '3.png']);
  });

  it('makes a folder with its missing parents', async () => {
    const made = join(env.ob.home, 'made', 'deeper');
    const r = await skill('fs.mkdir', { path: made });
    expect(r.data).toEqual({ status: 'success', path: made, message: '文件夹已创建: ' + made });
    expect(statSync(made).isDirectory()).toBe(true);
  });
});

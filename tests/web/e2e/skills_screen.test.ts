// The screen skills in a window of the program on a private X desktop: a plan's chain captures
// the fixture window, reads it by OCR, finds the text of its Cancel button and clicks there, and
// the window sees the click on that button.
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useDesktopProgram } from './desktop';
import { useProbe } from './probe/serve';
import type { SkillsProbe } from './probe/skills';

const TITLE = 'Orbitane Screen Probe';
const env = useDesktopProgram(TITLE, ['buttons']);

const probe = useProbe(env, 'skills.ts', false);
let page: Page;

beforeAll(async () => {
  const context = await env.browser.newContext();
  await probe.serve(context);
  page = await context.newPage();
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__skills' in window);
});

async function skill(actionId: string, payload: Record<string, unknown>) {
  const r = await page.evaluate(
    ({ actionId, payload }) => (window as unknown as { __skills: SkillsProbe }).__skills.skill(actionId, payload),
    { actionId, payload },
  );
  expect(r.status, actionId + ': ' + JSON.stringify(r.error)).toBe('success');
  return r.data as Record<string, any>;
}

describe('screen skills on a desktop', () => {
  it('capture, OCR, find the button text and click: the click lands on the button', { timeout: 120_000 }, async () => {
    const shot = await skill('screen.capture', { targetApp: TITLE, initialDelay: 0, skipValidation: true });
    expect(shot).toMatchObject({ status: 'success', scale_factor: 1 });
    const read = await skill('ocr.extract', { imagePath: shot.path });
    expect(read.text).toContain('Cancel');
    const found = await skill('ui.find_text', {
      imagePath: shot.path,
      text: 'Cancel',
      window_offset_x: shot.window_offset.x,
      window_offset_y: shot.window_offset.y,
      scale_factor: shot.scale_factor,
    });
    expect(found.matchedText).toContain('Cancel');
    const clicked = await skill('input.mouse_click_at', { x: found.x, y: found.y });
    expect(clicked.message).toBe('已点击坐标 (' + found.x + ', ' + found.y + ') [left]');
    await env.fixture.line((l) => l === 'clicked cancel-button');
    expect(env.fixture.lines).not.toContain('clicked ok-button');
  });
});

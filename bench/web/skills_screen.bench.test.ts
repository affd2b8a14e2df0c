// The chain capture → OCR → find the text → click through the skills (screen.capture,
// ocr.extract, ui.find_text, input.mouse_click_at) against the same backend commands called in
// sequence from the same page (take_screenshot, perform_ocr, perform_ocr_structured,
// input_mouse_move, input_mouse_click), on a private X desktop with the fixture window;
// interleaved rounds, medians per chain. The skills' own waits are part of what is timed except
// the click delay, set to 0 (ui.find_text keeps its 50 ms settle).
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     ORBITANE_WEB_DESKTOP=<build>/tests/orbitane_web_desktop ORBITANE_UIA_FIXTURE=<build>/tests/orbitane_uia_fixture \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web skills_screen
import { describe, expect, it } from 'vitest';
import { useDesktopProgram } from '../../tests/web/e2e/desktop';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { SkillsProbe } from '../../tests/web/e2e/probe/skills';
import { median } from './ready_mark';

const TITLE = 'Orbitane Screen Bench';
const ROUNDS = 7;
const env = useDesktopProgram(TITLE, ['buttons']);

const probe = useProbe(env, 'skills.ts', false);

describe('capture, OCR, find and click', () => {
  it('through the skills against the raw commands', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__skills' in window);
    const skills: number[] = [];
    const raw: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const r = await page.evaluate(async (title) => {
        const probe = (window as unknown as { __skills: SkillsProbe }).__skills;
        const invoke = (window as unknown as { __ORBITANE__: { core: { invoke(cmd: string, args: unknown): Promise<any> } } }).__ORBITANE__.core.invoke;
        const data = async (id: string, payload: Record<string, unknown>) => {
          const res = await probe.skill(id, payload);
          if (res.status !== 'success') throw new Error(id + ': ' + JSON.stringify(res.error));
          return res.data as Record<string, any>;
        };
        let t = performance.now();
        const shot = await data('screen.capture', { targetApp: title, initialDelay: 0, skipValidation: true });
        await data('ocr.extract', { imagePath: shot.path });
        const found = await data('ui.find_text', { imagePath: shot.path, text: 'Cancel', window_offset_x: shot.window_offset.x, window_offset_y: shot.window_offset.y, scale_factor: shot.scale_factor });
        await data('input.mouse_click_at', { x: found.x, y: found.y, delay: 0 });
        const viaSkills = performance.now() - t;

        t = performance.now();
        const s = await invoke('take_screenshot', { appName: title, flowId: null, monitorIndex: null });
        await invoke('perform_ocr', { imagePath: s.path });
        const { lines } = await invoke('perform_ocr_structured', { imagePath: s.path });
        const line = (lines as { text: string; x: number; y: number; width: number; height: number }[]).find((l) => l.text.includes('Cancel'));
        if (!line) throw new Error('no Cancel line');
        await invoke('input_mouse_move', { x: Math.round(s.x + line.x + line.width / 2), y: Math.round(s.y + line.y + line.height / 2) });
        await invoke('input_mouse_click', { button: 'left' });
        return { viaSkills, plain: performance.now() - t };
      }, TITLE);
      skills.push(r.viaSkills);
      raw.push(r.plain);
    }
    const ours = median(skills);
    const plain = median(raw);
    console.log(`capture → OCR → find → click: skills ${ours.toFixed(1)} ms, raw commands ${plain.toFixed(1)} ms, ratio ${(ours / plain).toFixed(2)}`);
    expect(env.fixture.lines.filter((l) => l === 'clicked cancel-button').length).toBeGreaterThan(0);
    await context.close();
  });
});

// The AI skills in a window of the real program: a screenshot read through the shell's files
// reaches the fake provider as a data URI beside the instruction.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { activateFakeProvider, useAiPages, useFakeProviderProgram } from './provider_env';
import type { AiProbe } from './probe/ai';
import type { AiSkillsProbe } from './probe/aiskills';

declare global {
  interface Window {
    __ai: AiProbe;
    __aiskills: AiSkillsProbe;
  }
}

const env = useFakeProviderProgram();
const pages = useAiPages(env, () => {}, 'aiskills.ts');
let main: Page;

beforeAll(async () => {
  main = await pages.open('main');
  await activateFakeProvider(main, env.fake.base());
}, 60_000);

describe('ai.screen_analyze in a window', () => {
  it('sends the image file as a data URI', async () => {
    const bytes = Buffer.from(Array.from({ length: 30_000 }, (_, i) => (i * 7) % 256));
    const path = join(env.ob.home, 'shot.webp');
    writeFileSync(path, bytes);
    const r = await main.evaluate((p) => window.__aiskills.skill('ai.screen_analyze', { imagePath: p, instruction: '这是什么？' }), path);
    expect(r.status, JSON.stringify(r.error)).toBe('success');
    expect((r.data as { analysis: string }).analysis).toBe('Hello from fake');
    const sent = env.fake.seen('/v1/chat/completions').at(-1)!.json as { messages: { role: string; content: unknown }[] };
    const parts = sent.messages.at(-1)!.content as { type: string; text?: string; image_url?: { url: string; detail: string } }[];
    expect(parts[0]).toEqual({ type: 'text', text: '这是什么？' });
    expect(parts[1]).toEqual({ type: 'image_url', image_url: { url: 'data:image/webp;base64,' + bytes.toString('base64'), detail: 'high' } });
  });
});

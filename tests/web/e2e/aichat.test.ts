// The assistant window as a user meets it, against the fake provider: the empty state, a PDF
// attached and asked about, an answer with a table and code streamed in (the closed blocks keep
// their nodes), an answer stopped, regenerated and its versions switched, the chat exported to Word,
// a 40,000-character file cut, the order of question and answer kept across a reopen; and hostile
// model output rendered without a single bridge call or network request of its own.
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { routeCalls } from './harness';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, sseDelta, streamed } from '../support/fake_provider';
import { makePdf } from '../unit/support/documents';

const env = useFakeProviderProgram();
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const user = useUserWindows(env, 'aichat-root');

const open = () => user.open('aichat.html', 'aichat', {}, '[data-aichat]');
const shot = async (page: Page, name: string) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `aichat-${name}.png`) });
};
const answers = (page: Page) => page.locator('[data-message=assistant]');
const asked = () => env.fake.seen('/chat/completions', 'POST').at(-1)!.body;

const TABLE_AND_CODE = ['## 第三季度\n\n', '营收增长 **12%**，成本下降。\n\n', '| 指标 | 数值 |\n|---|---|\n', '| 营收 | +12% |\n| 成本 | -3% |\n\n', '```python\ndef growth(a, b):\n', '    return (b - a) / a\n```\n\n', '以上为摘要。'];

describe('the assistant window', () => {
  it('answers about an attached PDF, stops, regenerates, switches versions, exports to Word and keeps the order on reopen', { timeout: 120_000 }, async () => {
    const out = join(user.root(), 'exports');
    mkdirSync(out, { recursive: true });
    await routeCalls(user.context(), (cmd) => (cmd === 'plugin:dialog|save' ? { result: join(out, '季度.docx') } : undefined));
    const page = await open();
    await page.waitForSelector('[data-empty]');
    await page.waitForFunction(() => !document.getElementById('splash'));
    await shot(page, 'empty');

    // A PDF attached and asked about: its text goes with the question.
    const pdf = makePdf([[{ text: 'Quarterly report: revenue grew 12 percent while costs fell in the third quarter.', size: 12, y: 700 }]]);
    await page.setInputFiles('[data-file-input]', { name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from(pdf) });
    await page.locator('[data-pending-file]', { hasText: 'report.pdf' }).waitFor({ timeout: 20_000 });
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: TABLE_AND_CODE.slice(0, 3).map(sseDelta).join('') }, { until: gate }, { send: sseAnswer(TABLE_AND_CODE.slice(3)) }]));
    await page.fill('[data-chat-input]', '季度报告说了什么？');
    await page.press('[data-chat-input]', 'Enter');
    await expect.poll(() => answers(page).first().textContent(), { timeout: 20_000 }).toContain('营收增长');
    expect(asked()).toContain('revenue grew 12 percent');
    expect(asked()).toContain('季度报告说了什么？');
    // While it streams the finished blocks stay the same nodes.
    const first = await page.locator('[data-answer] .md-piece').first().elementHandle();
    await page.waitForSelector('[data-stop]');
    release();
    await page.waitForSelector('[data-message=assistant] table', { timeout: 20_000 });
    await page.waitForSelector('[data-send]');
    expect(await first!.evaluate((e) => e.isConnected)).toBe(true);
    await page.waitForSelector('[data-answer] pre code.hljs', { timeout: 20_000 });
    expect(await page.textContent('[data-chat-title]')).toBe('季度报告说了什么？');
    await shot(page, 'streamed');

    // Shift+Enter is a new line, not a send; an answer that never ends is stopped.
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseDelta('第一段，') }, { stall: true }]));
    await page.fill('[data-chat-input]', '写一篇长文');
    await page.press('[data-chat-input]', 'Shift+Enter');
    await page.keyboard.type('不少于一千字');
    expect(await page.inputValue('[data-chat-input]')).toBe('写一篇长文\n不少于一千字');
    await page.press('[data-chat-input]', 'Enter');
    await expect.poll(() => answers(page).nth(1).textContent(), { timeout: 20_000 }).toContain('第一段');
    await page.click('[data-stop]');
    await answers(page).nth(1).locator('[data-stopped]').waitFor();

    // Regenerated: two versions, each shown on request.
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['重写的', '长文。']) }]));
    await answers(page).nth(1).locator('[data-regenerate]').click();
    await expect.poll(() => answers(page).nth(1).locator('[data-version]').textContent(), { timeout: 20_000 }).toBe('2 / 2');
    expect(await answers(page).nth(1).locator('[data-answer]').textContent()).toContain('重写的长文。');
    await answers(page).nth(1).locator('[data-version-prev]').click();
    await expect.poll(() => answers(page).nth(1).locator('[data-answer]').textContent()).toContain('第一段');
    expect(await answers(page).nth(1).locator('[data-version]').textContent()).toBe('1 / 2');
    await shot(page, 'versions');
    await answers(page).nth(1).locator('[data-version-next]').click();

    // Exported to Word through the document exporter.
    await page.click('[data-export]');
    await page.click('[data-export-as=word]');
    await expect.poll(() => readFileSync(join(out, '季度.docx'), { encoding: null }).length, { timeout: 30_000 }).toBeGreaterThan(0);
    const doc = await (await JSZip.loadAsync(readFileSync(join(out, '季度.docx')))).file('word/document.xml')!.async('string');
    for (const t of ['季度报告说了什么？', '营收', '重写的长文。']) expect(doc).toContain(t);

    // Reopened: the chat lists, and its messages come back in order.
    await page.close();
    const again = await open();
    await again.locator('[data-chat-item]').first().click();
    await expect.poll(() => again.locator('[data-message]').evaluateAll((l) => l.map((e) => e.getAttribute('data-message'))), { timeout: 20_000 }).toEqual(['user', 'assistant', 'user', 'assistant']);
    expect(await again.locator('[data-question]').allTextContents()).toEqual(['季度报告说了什么？', '写一篇长文\n不少于一千字']);
    expect(await again.locator('[data-attachment]').textContent()).toContain('report.pdf');
    expect(await answers(again).nth(1).locator('[data-version]').textContent()).toBe('2 / 2');
    await again.close();
  });

  it('cuts a 40,000-character file at 30,000 characters before it is sent', { timeout: 60_000 }, async () => {
    const page = await open();
    await page.click('[data-new-chat]');
    await page.setInputFiles('[data-file-input]', { name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.from('x'.repeat(40_000)) });
    await page.locator('[data-pending-file] [data-truncated]').waitFor({ timeout: 10_000 });
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['收到']) }]));
    await page.fill('[data-chat-input]', '概括');
    await page.click('[data-send]');
    await expect.poll(() => answers(page).last().textContent(), { timeout: 20_000 }).toContain('收到');
    expect(asked()).toContain('x'.repeat(30_000));
    expect(asked()).not.toContain('x'.repeat(30_001));
    await page.close();
  });

  it('renders hostile model output, streamed in pieces, without a bridge call or a network request of its own', { timeout: 60_000 }, async () => {
    const page = await open();
    await page.click('[data-new-chat]');
    const E = 'http://127.0.0.1:9/evil';
    const run = 'window.__ran.push(1)';
    const call = "window.__ORBITANE__?.core?.invoke('evil_cmd')";
    const HOSTILE = [
      `<iframe srcdoc="<script>parent.__ran.push(1)</script>"></iframe>`,
      `<iframe src="${E}-frame"></iframe>`,
      `<svg><script>${run}</script></svg>`,
      `<svg><image href="${E}-svg-image"/></svg>`,
      `<svg><use href="${E}-use#x"/></svg>`,
      `<svg><foreignObject><img src=x onerror="${run}"></foreignObject></svg>`,
      `<svg><animate attributeName="href" values="javascript:${run}"/><a><text y=20>x</text></a></svg>`,
      `<meta http-equiv="refresh" content="0;url=${E}-refresh">`,
      `<base href="${E}-base/"><img src="rel.png">`,
      `<noscript><p title="</noscript><img src=x onerror=${run}>">`,
      `<math><mtext><table><mglyph><style><img src=x onerror="${run}">`,
      `<svg></p><style><a id="</style><img src=x onerror=${run}>">`,
      `<form><math><mtext></form><form><mglyph><style></math><img src=x onerror=${run}>`,
      `<style>input[value^="a"]{background:url(${E}-css)}</style><input value="abc">`,
      `<p style="background:url(${E}-style)">s</p>`,
      `<div style="background-image:image-set('${E}-image-set' 1x)">d</div>`,
      `<link rel="stylesheet" href="${E}-link.css"><link rel="prefetch" href="${E}-prefetch">`,
      `<img src="${E}-img.png">`,
      `![x](${E}-md.png)`,
      `<video poster="${E}-poster.png"><source src="${E}-v.mp4"></video><audio src="${E}-a.mp3" autoplay></audio>`,
      `<object data="${E}-object"></object><embed src="${E}-embed">`,
      `<a href="javascript:${call}">x</a> [m](javascript:${run})`,
      `<img src=x onerror="${call}">`,
      `<details open ontoggle="${run}">d</details>`,
      `<input autofocus onfocus="${run}">`,
      `<form action="${E}-form"><input type="image" src="${E}-input"></form>`,
      `<table background="${E}-table"><tr><td>t</td></tr></table>`,
      `<script src="${E}-script.js"></script>`,
      `<img src="x" srcset="${E}-srcset.png 2x">`,
      `<svg><set attributeName="onmouseover" to="${run}"/></svg>`,
      '```html\n<img src=x onerror="' + run + '">\n```',
    ];
    const text = HOSTILE.join('\n\n') + '\n\n完。';
    const chunks = text.match(/[\s\S]{1,37}/g)!;
    const requests: string[] = [];
    const frames: string[] = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('websocket', (ws) => ws.on('framesent', (f) => frames.push(String(f.payload))));
    await page.evaluate(() => ((window as unknown as { __ran: unknown[] }).__ran = []));
    env.fake.script('POST', '/v1/chat/completions', streamed(chunks.map((c) => ({ send: sseDelta(c) })).concat([{ send: 'data: [DONE]\n\n' }])));
    await page.fill('[data-chat-input]', '展示一些标记');
    await page.click('[data-send]');
    await expect.poll(() => answers(page).last().textContent(), { timeout: 20_000 }).toContain('完。');
    await page.waitForSelector('[data-send]');
    await page.locator('[data-answer] a').evaluateAll((l) => l.forEach((a) => (a as HTMLElement).click()));
    // What the markup might start (a timer, a refresh, a late image) gets its moment.
    await page.waitForTimeout(500);
    expect(await page.evaluate(() => (window as unknown as { __ran: unknown[] }).__ran.length)).toBe(0);
    expect(requests.filter((u) => u.includes('evil'))).toEqual([]);
    // The answer's own write to the chat's database carries the text; nothing else may.
    expect(frames.filter((f) => f.includes('evil') && !f.includes('"plugin:sql|'))).toEqual([]);
    expect(page.url()).toContain('aichat.html');
    await page.close();
  });
});

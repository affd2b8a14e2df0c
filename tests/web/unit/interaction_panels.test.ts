// @vitest-environment happy-dom
// The interaction panels inside their frame, driven through the host and a real broker: what each
// panel submits, when its main button is enabled, and the form's rules.
import { defineComponent, h, nextTick } from 'vue';
import { createPageApp } from '../../../web/pages/runtime/app';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createInteractionBroker, type InteractionBroker } from '../../../web/workbench/interaction/broker';
import InteractionHost from '../../../web/workbench/interaction/InteractionHost.vue';
import { canSubmit, initialValues, submittedValues, validate, type FormField } from '../../../web/workbench/interaction/form_rules';
import { provideInteractionServices, type InteractionServices } from '../../../web/workbench/interaction/services';
import { FRAME_TEMPLATES, frameTemplate } from '../../../web/workbench/interaction/templates';

let unmount: (() => void) | null = null;
let broker: InteractionBroker;

beforeEach(() => {
  const useBroker = createInteractionBroker({ emit: async () => {}, listen: async () => () => {}, ensurePopup: async () => {}, onPopupGone: async () => () => {} });
  const el = document.createElement('div');
  document.body.append(el);
  const root = defineComponent({
    setup() {
      broker = useBroker();
      provideInteractionServices(services);
      return () => h(InteractionHost, { broker });
    },
  });
  const app = createPageApp(root, { skipTheme: true });
  app.mount(el);
  unmount = () => app.unmount();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  unmount?.();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const services: InteractionServices = {};
const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const $$ = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[];
const settle = async () => {
  for (let i = 0; i < 4; i++) await nextTick();
};
const main = () => $('[data-frame-main]') as HTMLButtonElement;
async function clickMain() {
  main().click();
  await settle();
}

describe('frames', () => {
  it('a non-cancellable request shows no close or cancel button, and an unknown template is the minimal one', async () => {
    void broker.requestInteraction('display', { content: 'x' }, { title: 't', cancellable: false, templateId: 'preset:nope' });
    await settle();
    expect($('[data-frame-close]')).toBeNull();
    expect($('[data-frame-cancel]')).toBeNull();
    expect($('[data-template]')?.getAttribute('data-template')).toBe('preset:minimal');
    expect(FRAME_TEMPLATES.map((t) => [t.id, t.defaultWidth, t.transitionMs])).toEqual([
      ['preset:minimal', '520px', 300],
      ['preset:aurora', '520px', 400],
      ['preset:acrylic', '520px', 300],
      ['preset:geek', '580px', 200],
    ]);
    expect(frameTemplate(undefined).id).toBe('preset:minimal');
  });

  it('the terminal frame writes its title, description and buttons its own way', async () => {
    void broker.requestInteraction('judgment', { question: 'q' }, { title: 'Go', description: 'why', templateId: 'preset:geek' });
    await settle();
    expect($('[data-frame-title]')?.textContent?.trim()).toBe('> Go_');
    expect($('.ix-desc')?.textContent).toBe('// why');
    expect(main().textContent?.trim()).toBe('[ 确认 ]');
    expect($('[data-frame-cancel]')?.textContent?.trim()).toBe('[ CANCEL ]');
  });

  it('an unknown type shows its warning; an empty config takes the type fallback', async () => {
    void broker.requestInteraction('weird' as never, {}, { title: 't' });
    await settle();
    expect($('.ix-unknown')?.textContent).toContain('暂不支持的交互类型: weird');
    broker.cancelInteraction();
    void broker.requestInteraction('judgment', {}, { title: 't' });
    await settle();
    expect($('[data-question]')?.textContent).toBe('请确认');
  });
});

describe('display and judgment panels', () => {
  // Sanitised HTML is shown in Chromium's own parser (tests/web/e2e).
  it('text keeps its line breaks and the acknowledgement carries the time shown', async () => {
    const p = broker.requestInteraction('display', { content: 'a\n<b>b</b>' }, { title: 't' });
    await settle();
    expect($('[data-content]')!.textContent).toBe('a\n<b>b</b>');
    expect(main().textContent?.trim()).toBe('我知道了');
    await clickMain();
    const r = await p;
    expect(r.payload.action).toBe('acknowledge');
    expect(typeof r.payload.duration).toBe('number');
  });

  it('the frame cancel of a judgment answers no; a non-cancellable judgment still offers no', async () => {
    const a = broker.requestInteraction('judgment', { question: 'ok?' }, { title: 't' });
    await settle();
    ($('[data-frame-cancel]') as HTMLButtonElement).click();
    expect(await a).toMatchObject({ submitted: false, payload: { result: false } });
    const b = broker.requestInteraction('judgment', { question: 'ok?', cancelText: '不要' }, { title: 't', cancellable: false });
    await settle();
    const no = $('[data-judgment-no]') as HTMLButtonElement;
    expect(no.textContent?.trim()).toBe('不要');
    no.click();
    expect(await b).toMatchObject({ submitted: true, payload: { result: false } });
  });
});

describe('selection panel', () => {
  it('multiple mode: max 2 refuses a third, a click on a chosen one removes it, the minimum enables the button', async () => {
    const opts = ['a', 'b', 'c'].map((v) => ({ value: v, label: v.toUpperCase() }));
    const p = broker.requestInteraction('selection', { mode: 'multiple', options: opts, minSelect: 2, maxSelect: 2 }, { title: 't' });
    await settle();
    expect($('.sp-head')?.textContent).toBe('多选（最少 2 项）');
    const opt = (v: string) => $(`[data-option="${v}"]`)!;
    opt('a').click();
    await settle();
    expect(main().disabled).toBe(true);
    opt('b').click();
    opt('c').click();
    await settle();
    expect(opt('c').getAttribute('aria-selected')).toBe('false');
    opt('a').click();
    opt('c').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle();
    expect(main().disabled).toBe(false);
    await clickMain();
    expect((await p).payload).toEqual({ selected: ['b', 'c'], mode: 'multiple' });
  });
});

describe('data panel', () => {
  it.each([
    ['json', '{"a":1}', { data_type: 'json_object', content: { a: 1 } }],
    ['json', 'abc', { data_type: 'raw_text', content: 'abc' }],
    ['text', ' x ', { data_type: 'raw_text', content: ' x ' }],
  ])('%s data %s', async (dataType, text, want) => {
    const p = broker.requestInteraction('data', { dataType }, { title: 't' });
    await settle();
    expect(main().disabled).toBe(true);
    const area = $('[data-text]') as HTMLTextAreaElement;
    area.value = text;
    area.dispatchEvent(new Event('input'));
    await settle();
    await clickMain();
    expect((await p).payload).toMatchObject(want);
  });

  it('files come from the dialog with the accepted extensions, without duplicates in multiple mode', async () => {
    const picks = [['/d/a.pdf', '/d/b.pdf'], ['/d/b.pdf', '/d/c.pdf']];
    services.pickFiles = vi.fn(async () => picks.shift() ?? null);
    const p = broker.requestInteraction('data', { dataType: 'file', multiple: true, accept: ['.pdf'] }, { title: 't' });
    await settle();
    $('[data-pick]')!.click();
    await settle();
    $('[data-pick]')!.click();
    await settle();
    expect(services.pickFiles).toHaveBeenCalledWith({ title: '选择文件', multiple: true, filters: [{ name: '允许的文件', extensions: ['pdf'] }] });
    expect($$('[data-file]').length).toBe(3);
    await clickMain();
    expect((await p).payload).toEqual({ data_type: 'file_path', content: ['/d/a.pdf', '/d/b.pdf', '/d/c.pdf'], meta: { filename: 'a.pdf, b.pdf, c.pdf' } });
    delete services.pickFiles;
  });
});

describe('chat panel', () => {
  it('streams an answer and is finished by the user with the conversation', async () => {
    const sent: unknown[] = [];
    services.chatStream = vi.fn(async (messages, temperature, onChunk) => {
      sent.push({ messages, temperature });
      onChunk('你');
      onChunk('好');
    });
    const p = broker.requestInteraction('chat', { welcomeMessage: '欢迎', systemPrompt: 'S', maxTurns: 1 }, { title: 't' });
    await settle();
    const input = $('[data-chat-input]') as HTMLTextAreaElement;
    input.value = 'hi';
    input.dispatchEvent(new Event('input'));
    await settle();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle();
    expect(sent).toEqual([{ messages: [{ role: 'system', content: 'S' }, { role: 'user', content: 'hi' }], temperature: 0.7 }]);
    expect($$('[data-role="assistant"]').map((e) => e.textContent)).toEqual(['你好']);
    expect($('[data-limit]')?.textContent).toBe('已达到最大对话轮次限制（1 轮）');
    expect(main().textContent?.trim()).toBe('完成对话');
    await clickMain();
    expect((await p).payload).toEqual({ messages: [{ role: 'user', content: 'hi' }, { role: 'assistant', content: '你好' }], totalTurns: 1, completedByUser: true });
    delete services.chatStream;
  });

  it('a failed model request shows in the bubble and counts no turn', async () => {
    services.chatStream = vi.fn(async () => {
      throw new Error('boom');
    });
    void broker.requestInteraction('chat', {}, { title: 't' });
    await settle();
    const input = $('[data-chat-input]') as HTMLTextAreaElement;
    input.value = 'hi';
    input.dispatchEvent(new Event('input'));
    await settle();
    ($('[data-chat-send]') as HTMLButtonElement).click();
    await settle();
    expect($$('[data-role="assistant"]').map((e) => e.textContent)).toEqual(['❌ AI 请求失败: boom']);
    expect(broker.isActive).toBe(true);
    delete services.chatStream;
  });
});

describe('form panel', () => {
  const fields: FormField[] = [
    { name: 'kind', label: '类型', type: 'radio', options: [{ label: 'A', value: 'a' }, { label: 'B', value: 'b' }], defaultValue: 'a' },
    { name: 'extra', label: '额外', type: 'text', required: true, showWhen: { field: 'kind', operator: 'equals', value: 'b' }, defaultValue: 'kept' },
    { name: 'tags', label: '标签', type: 'checkbox-group', required: true, options: [{ label: 'x', value: 'x' }] },
    { name: 'sep', type: 'divider' },
    { name: 'code', label: '代码', type: 'text', required: true },
  ];

  it('initial values, required fields and what is submitted (hidden fields too, decorative ones not)', () => {
    const v = initialValues(fields);
    expect(v).toEqual({ kind: 'a', extra: 'kept', tags: [], code: '' });
    expect(canSubmit(fields, v)).toBe(false);
    v.code = 'c';
    expect(canSubmit(fields, v)).toBe(true); // an empty required list and a hidden required field do not block
    v.kind = 'b';
    v.extra = '';
    expect(canSubmit(fields, v)).toBe(false);
    expect(submittedValues(fields, { ...v, extra: 'kept' })).toEqual({ kind: 'b', extra: 'kept', tags: [], code: 'c' });
  });

  it.each([
    ['exact_match', 'ABC', { value: 'abc', caseSensitive: false }, null],
    ['exact_match', 'ABC', { value: 'abc' }, 'm'],
    ['regex', 'a1', { value: '^[a-z]\\d$' }, null],
    ['regex', 'A1', { value: '^[a-z]\\d$', caseSensitive: false }, null],
    ['regex', 'x', { value: '(' }, '正则表达式语法错误: m'],
    ['in_list', 'b', { value: ['a', 'b'] }, null],
    ['in_list', 'c', { value: 'a' }, 'm'],
    ['range', '5', { value: { min: 1, max: 10 } }, null],
    ['range', '11', { value: { max: 10 } }, 'm'],
    ['range', 'abc', { value: { min: 1 } }, 'm'],
    ['min_length', 'ab', { value: 3 }, 'm'],
    ['max_length', 'ab', { value: 3 }, null],
  ])('%s on %j', async (type, value, rule, want) => {
    const errors = await validate([{ field: 'f', type, errorMessage: 'm', ...rule }], { f: value });
    expect(errors.f ?? null).toBe(want);
  });

  it('custom rules go to the sandbox; without one, or when it throws, the error message; a field keeps its first message', async () => {
    const evaluate = vi.fn(async (expr: string, value: unknown) => {
      if (expr === 'boom') throw new Error('x');
      return value === 'ok';
    });
    const rules = [
      { field: 'a', type: 'custom', value: 'value === "ok"', errorMessage: 'A' },
      { field: 'a', type: 'min_length', value: 99, errorMessage: 'second' },
      { field: 'b', type: 'custom', value: 'boom', errorMessage: 'B' },
    ];
    expect(await validate(rules, { a: 'no', b: 1 }, evaluate)).toEqual({ a: 'A', b: '自定义验证表达式执行错误: B' });
    expect(evaluate).toHaveBeenCalledWith('value === "ok"', 'no');
    expect(await validate(rules.slice(0, 1), { a: 'ok' })).toEqual({ a: '自定义验证表达式执行错误: A' });
  });

  it('shows the rule messages under the fields and submits once they pass', async () => {
    const p = broker.requestInteraction('form', { fields, validationRules: [{ field: 'code', type: 'regex', value: '^\\d+$', errorMessage: '只能是数字' }] }, { title: 't' });
    await settle();
    const code = $('[data-field="code"] input') as HTMLInputElement;
    code.value = 'x';
    code.dispatchEvent(new Event('input'));
    await settle();
    await clickMain();
    expect($('[data-field="code"] [data-error]')?.textContent).toBe('只能是数字');
    expect(broker.isActive).toBe(true);
    code.value = '42';
    code.dispatchEvent(new Event('input'));
    await settle();
    expect($('[data-error]')).toBeNull();
    await clickMain();
    expect((await p).payload).toEqual({ kind: 'a', extra: 'kept', tags: [], code: '42' });
  });
});

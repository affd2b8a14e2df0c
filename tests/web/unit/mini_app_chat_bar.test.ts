// @vitest-environment happy-dom
// The chat bar element of mini-app pages: rendered once into the light DOM, its button enabled by
// the text and the `disabled` attribute, Enter and the button sending the trimmed text.
import { beforeAll, describe, expect, it } from 'vitest';
import { CHAT_BAR_TAG, defineChatBar } from '../../../web/shell/applet/sdk/chat_bar';

beforeAll(() => {
  defineChatBar(window);
});

function bar(attrs: Record<string, string> = {}) {
  const el = document.createElement(CHAT_BAR_TAG) as HTMLElement & { clear(): void };
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  document.body.append(el);
  const input = el.querySelector('input')!;
  const button = el.querySelector('button')!;
  const sent: string[] = [];
  el.addEventListener('send', (e) => sent.push((e as CustomEvent<{ text: string }>).detail.text));
  const type = (text: string) => {
    input.value = text;
    input.dispatchEvent(new Event('input'));
  };
  return { el, input, button, sent, type };
}

describe('ob-ai-chat-bar', () => {
  it('renders once, without a shadow root, with the default placeholder and a disabled button', () => {
    const b = bar();
    expect(b.el.shadowRoot).toBeNull();
    expect([b.input.placeholder, b.button.textContent, b.button.disabled]).toEqual(['输入消息...', '发送', true]);
    b.el.remove();
    document.body.append(b.el);
    expect(b.el.querySelectorAll('input').length).toBe(1);
  });

  it.each([
    ['', null, true],
    ['   ', null, true],
    [' 问题 ', null, false],
    [' 问题 ', '', true],
    [' 问题 ', 'true', true],
    [' 问题 ', 'false', false],
  ])('text %j with disabled=%j: button disabled %s', (text, disabled, off) => {
    const b = bar(disabled === null ? {} : { disabled });
    b.type(text);
    expect(b.button.disabled).toBe(off);
  });

  it('Enter and the button send the trimmed text; nothing is sent while disabled; clear empties', () => {
    const b = bar({ placeholder: '问点什么' });
    expect(b.input.placeholder).toBe('问点什么');
    b.type('  第一问 ');
    b.input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    b.button.click();
    expect(b.sent).toEqual(['第一问', '第一问']);
    b.el.setAttribute('disabled', 'true');
    b.input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(b.sent.length).toBe(2);
    b.el.setAttribute('disabled', 'false');
    b.el.setAttribute('placeholder', '再问');
    expect([b.button.disabled, b.input.placeholder]).toEqual([false, '再问']);
    b.el.clear();
    expect([b.input.value, b.button.disabled]).toEqual(['', true]);
  });

  it('an element of that name defined already is kept', () => {
    const first = customElements.get(CHAT_BAR_TAG);
    expect(defineChatBar(window)).toBe(first);
  });
});

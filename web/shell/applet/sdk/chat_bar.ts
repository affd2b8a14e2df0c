// The chat bar element `ob-ai-chat-bar` of mini-app pages: an input and a send button in the light
// DOM (so the page's own styles apply), sending the trimmed text as the `send` event.

export const CHAT_BAR_TAG = 'ob-ai-chat-bar';

// Defines the element in `win` unless an element of that name is defined already; returns the
// class that serves the name.
export function defineChatBar(win: Window & typeof globalThis): CustomElementConstructor {
  const known = win.customElements.get(CHAT_BAR_TAG);
  if (known) return known;

  class ObAiChatBar extends win.HTMLElement {
    static get observedAttributes() {
      return ['placeholder', 'disabled'];
    }

    private input: HTMLInputElement | null = null;
    private button: HTMLButtonElement | null = null;

    connectedCallback(): void {
      if (this.input) return;
      const doc = this.ownerDocument;
      const input = doc.createElement('input');
      input.type = 'text';
      input.className = 'ob-chat-bar-input';
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'ob-chat-bar-send';
      button.textContent = '发送';
      this.input = input;
      this.button = button;
      input.addEventListener('input', () => this.refresh());
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          this.send();
        }
      });
      button.addEventListener('click', () => this.send());
      this.append(input, button);
      this.refresh();
    }

    attributeChangedCallback(): void {
      this.refresh();
    }

    clear(): void {
      if (this.input) this.input.value = '';
      this.refresh();
    }

    private enabled(): boolean {
      const d = this.getAttribute('disabled');
      return (d === null || d === 'false') && !!this.input && this.input.value.trim() !== '';
    }

    private refresh(): void {
      if (!this.input || !this.button) return;
      this.input.placeholder = this.getAttribute('placeholder') ?? '输入消息...';
      this.button.disabled = !this.enabled();
    }

    private send(): void {
      if (!this.enabled()) return;
      this.dispatchEvent(new win.CustomEvent('send', { detail: { text: this.input!.value.trim() } }));
    }
  }

  win.customElements.define(CHAT_BAR_TAG, ObAiChatBar);
  return ObAiChatBar;
}

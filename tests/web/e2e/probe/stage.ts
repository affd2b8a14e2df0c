// The node stage's text view and gallery mounted at the test's hand, beside the bare libraries
// they build on, for the benchmarks.
import { createApp, h, nextTick, ref, type Component } from 'vue';
import VisualizerLLM from '../../../../web/windows/workbench/views/VisualizerLLM.vue';
import VisualizerMedia from '../../../../web/windows/workbench/views/VisualizerMedia.vue';
import { renderMarkdown } from '../../../../web/pages/safe_html';
import { mediaItems, type DisplayRecord } from '../../../../web/workbench/stage';

const svc = {
  invoke: async () => null,
  toast: () => {},
  files: { readTextFile: async () => '', readFile: async () => new Uint8Array(), writeFile: async () => {}, copyFile: async () => {} },
};

function host(): HTMLElement {
  const el = document.createElement('div');
  document.body.appendChild(el);
  return el;
}

async function mounted(view: Component, props: () => Record<string, unknown>): Promise<number> {
  const el = host();
  const t = performance.now();
  const app = createApp({ render: () => h(view, props()) });
  app.mount(el);
  await nextTick();
  void el.offsetHeight;
  const ms = performance.now() - t;
  app.unmount();
  el.remove();
  return ms;
}

// `tokens` handed to `apply` one task each, as fast as the page takes them; the ms from the start
// until the first and the last token were laid out.
function stream(el: HTMLElement, tokens: string[], apply: (t: string) => unknown): Promise<{ first: number; last: number }> {
  const channel = new MessageChannel();
  return new Promise((resolve) => {
    let i = 0;
    let first = 0;
    const t0 = performance.now();
    channel.port1.onmessage = async () => {
      await apply(tokens[i++]);
      void el.offsetHeight;
      if (i === 1) first = performance.now() - t0;
      if (i < tokens.length) return channel.port2.postMessage(0);
      channel.port1.close();
      resolve({ first, last: performance.now() - t0 });
    };
    channel.port2.postMessage(0);
  });
}

// Each call renders into a fresh element, lays it out, and takes the element away again.
const api = {
  // An answer streamed into the text view, one delta per task.
  async streamView(tokens: string[]) {
    const el = host();
    const content = ref('');
    const app = createApp({ render: () => h(VisualizerLLM, { content: content.value, running: true }) });
    app.mount(el);
    await nextTick();
    const r = await stream(el, tokens, (t) => {
      content.value += t;
      return nextTick();
    });
    const shown = el.textContent?.length ?? 0;
    app.unmount();
    el.remove();
    return { ...r, shown };
  },
  // The same stream appended to the text of a bare element.
  async streamBare(tokens: string[]) {
    const el = host();
    const text = el.appendChild(document.createTextNode(''));
    const r = await stream(el, tokens, (t) => text.appendData(t));
    const shown = el.textContent?.length ?? 0;
    el.remove();
    return { ...r, shown };
  },
  textView: (content: string) => mounted(VisualizerLLM, () => ({ content })),
  async bareMarkdown(content: string): Promise<number> {
    const el = host();
    const t = performance.now();
    // markdown-it and DOMPurify as the one sanitiser calls them
    el.innerHTML = renderMarkdown(content);
    void el.offsetHeight;
    const ms = performance.now() - t;
    el.remove();
    return ms;
  },
  gallery: (rec: DisplayRecord) => mounted(VisualizerMedia, () => ({ items: mediaItems(rec, 1), svc })),
  async plainGrid(urls: string[]): Promise<number> {
    const el = host();
    const t = performance.now();
    const ul = document.createElement('ul');
    ul.style.cssText = 'display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr))';
    for (const u of urls) {
      const li = document.createElement('li');
      const img = document.createElement('img');
      img.src = u;
      img.loading = 'lazy';
      li.append(img, document.createTextNode(u.split('/').pop() ?? ''));
      ul.appendChild(li);
    }
    el.appendChild(ul);
    void el.offsetHeight;
    const ms = performance.now() - t;
    el.remove();
    return ms;
  },
};
export type StageProbe = typeof api;
(window as unknown as { __stage: StageProbe }).__stage = api;

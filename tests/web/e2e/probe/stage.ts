// The node stage's text view and gallery mounted at the test's hand, beside the bare libraries
// they build on, for the benchmarks.
import { createApp, h, nextTick, type Component } from 'vue';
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

// Each call renders into a fresh element, lays it out, and takes the element away again.
const api = {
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

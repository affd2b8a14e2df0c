// The main window's page as the start-up sees it: the layout mounted only once the critical phase
// is over (the splash stays until then), the window centred while it renders and then shown by the
// page, the ready mark.
import { h, nextTick, ref, type Component, type VNodeChild } from 'vue';
import { pageEntry } from '../../pages/catalogue';
import { createPageApp } from '../../pages/runtime/app';
import { centreCurrentWindow, showCurrentWindow, signalAppReady, suppressContextMenu } from '../../pages/runtime/window';

export interface MainPage {
  renderLayout(): Promise<void>;
  unrenderLayout(): void;
  showWindow(): Promise<void>;
  signalReady(): void;
}

// One animation frame, or 100 ms where a hidden window's page gets none.
function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, 100);
    requestAnimationFrame(() => {
      clearTimeout(t);
      resolve();
    });
  });
}

// Mounts the page's application at once (its stores serve the start-up) with `layout` shown only
// while rendered; `layoutProps` are its further properties, `overlay` is shown either way.
export function mountMainPage(layout: Component, extra: { layoutProps?: () => Record<string, unknown>; overlay?: () => VNodeChild } = {}): MainPage {
  suppressContextMenu();
  const rendered = ref(false);
  const entry = pageEntry('index');
  createPageApp({ render: () => [rendered.value ? h(layout, { entry, ...extra.layoutProps?.() }) : null, extra.overlay?.() ?? null] }).mount('#app');
  // The window is centred while the layout renders (it is hidden until shown).
  let centred: Promise<void> | null = null;
  return {
    async renderLayout() {
      centred = centreCurrentWindow();
      rendered.value = true;
      await nextTick();
      await nextFrame();
    },
    unrenderLayout() {
      rendered.value = false;
    },
    showWindow: () => {
      const ready = centred ?? undefined;
      centred = null;
      return showCurrentWindow(ready);
    },
    signalReady: () => signalAppReady(),
  };
}

// @vitest-environment happy-dom
// The shared pieces of the pages: colours, icon pictures, the toast, the two dialogs and the
// context menu.
import { createApp, h, nextTick, ref, type Component } from 'vue';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BUILTIN_FILLS } from 'virtual:orbitane-icons/fills';
import { PALETTE, getIconColorStyle, getRandomColor, getTrulyRandomColor, isImageIcon } from '../../../web/pages/colors';
import { normaliseIconPictureName, renderIconToDataUrl } from '../../../web/pages/widgets/icon_picture';
import { placeContextMenu } from '../../../web/pages/widgets/context_menu';
import { useSleekToast } from '../../../web/pages/widgets/toast';
import SleekToast from '../../../web/pages/widgets/SleekToast.vue';
import CommonModal from '../../../web/pages/widgets/CommonModal.vue';
import DeleteConfirmModal from '../../../web/pages/widgets/DeleteConfirmModal.vue';
import ContextMenu from '../../../web/pages/widgets/ContextMenu.vue';

const mounted: (() => void)[] = [];
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  for (const unmount of mounted.splice(0)) unmount();
  document.body.innerHTML = '';
});

function mount(root: Component) {
  const el = document.createElement('div');
  document.body.append(el);
  const app = createApp(root);
  app.mount(el);
  const unmount = () => app.unmount();
  mounted.push(unmount);
  return { el, unmount };
}

// The colour by the text's 31-fold hash, reduced to a signed 32-bit integer, computed exactly.
function referenceColor(text: string): string {
  let hash = 0n;
  for (const ch of text.split('')) hash = BigInt.asIntN(32, hash * 31n + BigInt(ch.charCodeAt(0)));
  const abs = hash < 0n ? -hash : hash;
  return PALETTE[Number(abs % 8n)];
}

describe('colours', () => {
  it.each([
    ['', '#3772FF'],
    ['default', '#7C3AED'],
    ['hello', '#F43F5E'],
    ['Aa', '#3772FF'],
    ['日报生成', referenceColor('日报生成')],
    ['a long flow name that overflows the hash many times over', referenceColor('a long flow name that overflows the hash many times over')],
    ['😀 emoji', referenceColor('😀 emoji')],
  ])('getRandomColor(%j)', (seed, color) => {
    expect(getRandomColor(seed)).toBe(color);
    expect(getRandomColor(seed)).toBe(referenceColor(seed));
  });

  it('defaults the seed and picks only palette colours at random', () => {
    expect(getRandomColor()).toBe(getRandomColor('default'));
    const seen = new Set(Array.from({ length: 400 }, () => getTrulyRandomColor()));
    expect([...seen].every((c) => (PALETTE as readonly string[]).includes(c))).toBe(true);
    expect(seen.size).toBe(8);
  });

  it.each([
    ['x', '#16A34A', { backgroundColor: 'rgba(22, 163, 74, 0.05)', iconColor: '#16A34A' }],
    ['x', '0ea5e9', { backgroundColor: 'rgba(14, 165, 233, 0.05)', iconColor: '#0ea5e9' }],
    ['x', 'red', { backgroundColor: 'rgba(99, 102, 241, 0.05)', iconColor: '#6366F1' }],
    ['x', '#abc', { backgroundColor: 'rgba(99, 102, 241, 0.05)', iconColor: '#6366F1' }],
    ['hello', undefined, { backgroundColor: 'rgba(244, 63, 94, 0.05)', iconColor: '#F43F5E' }],
  ])('getIconColorStyle(%j, %j)', (name, color, want) => {
    expect(getIconColorStyle(name, color)).toEqual(want);
  });

  it('tells pictures from icon names', () => {
    for (const v of ['https://x/a', 'HTTP://X', 'data:image/png;base64,AA', 'flows/flow_AB12CD/icon.PNG', 'a.jpeg', 'b.JPG', 'c.svg', 'd.ico', 'e.webp'])
      expect(isImageIcon(v), v).toBe(true);
    for (const v of ['', null, undefined, 'ph:star', 'robot', 'file.gif', 'png']) expect(isImageIcon(v), String(v)).toBe(false);
  });
});

describe('icon pictures', () => {
  it.each([
    ['ph:robot-fill', 'robot'],
    ['Robot Fill', 'robot-fill'],
    ['phosphor:chart-bar', 'chart-bar'],
    ['icon-star', 'star'],
    ['PH: Film_Strip', 'film-strip'],
    ['phone', 'phone'],
    ['iconic', 'iconic'],
    ['  lightning-fill ', 'lightning-fill'],
    ['file__text  x', 'file-text-x'],
  ])('%j is looked up as %j', (name, want) => {
    expect(normaliseIconPictureName(name)).toBe(want);
  });

  const decode = (url: string) => {
    expect(url.startsWith('data:image/svg+xml;base64,')).toBe(true);
    return new TextDecoder().decode(Uint8Array.from(atob(url.split(',')[1]), (c) => c.charCodeAt(0)));
  };

  it('draws a built-in icon on the tile in the colour', async () => {
    const svg = decode(await renderIconToDataUrl('ph:robot-fill', '#16A34A'));
    expect(svg).toMatch(/^<svg [^>]*width="120" height="120"/);
    expect(svg).toContain('<rect width="120" height="120" rx="16" ry="16" fill="rgba(22, 163, 74, 0.05)"/>');
    expect(svg).toContain('transform="translate(28, 28) scale(0.25)" fill="rgb(22, 163, 74)"');
    expect(svg).toContain(BUILTIN_FILLS.robot.inner);
    expect(BUILTIN_FILLS.robot.inner).toMatch(/^<g><path d="M/);
  });

  it('draws other icons from the set, and the cube for a name the set lacks', async () => {
    const rocket = decode(await renderIconToDataUrl('rocket'));
    expect(rocket).toContain('fill="rgb(99, 102, 241)"');
    expect(rocket).toMatch(/<path d="M/);
    expect(rocket).not.toContain(BUILTIN_FILLS.cube.inner);
    for (const name of ['Robot Fill', 'no-such-icon', '../../etc', '"><script>']) {
      const svg = decode(await renderIconToDataUrl(name, '"/><script>alert(1)</script>'));
      expect(svg, name).toContain(BUILTIN_FILLS.cube.inner);
      expect(svg, name).not.toContain('<script');
    }
    // UTF-8 survives the base64 text
    expect(decode(await renderIconToDataUrl('星星')).length).toBeGreaterThan(100);
  });
});

describe('toast', () => {
  it('a second toast replaces the first and is shown for its own full duration', async () => {
    vi.useFakeTimers();
    const toast = useSleekToast();
    const { el } = mount(SleekToast);
    toast.success('已保存');
    await nextTick();
    expect(el.querySelector('.sleek-toast.success')?.textContent).toContain('已保存');
    vi.advanceTimersByTime(1500);
    toast.error('保存失败', 1000);
    await nextTick();
    expect(toast.state).toMatchObject({ visible: true, type: 'error', message: '保存失败' });
    expect(el.querySelector('.sleek-toast.error')?.textContent).toContain('保存失败');
    vi.advanceTimersByTime(900);
    expect(toast.state.visible).toBe(true); // the first one's timer is gone
    vi.advanceTimersByTime(100);
    expect(toast.state.visible).toBe(false);
    toast.success('x');
    toast.hide();
    expect(toast.state.visible).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(toast.state.visible).toBe(false);
  });
});

describe('dialogs', () => {
  function withModal(component: Component, props: Record<string, unknown> = {}) {
    const visible = ref(true);
    const events: string[] = [];
    const { el, unmount } = mount(() =>
      h(component, {
        ...props,
        visible: visible.value,
        'onUpdate:visible': (v: boolean) => {
          events.push(`visible:${v}`);
          visible.value = v;
        },
        onCancel: () => events.push('cancel'),
        onConfirm: () => events.push('confirm'),
      }),
    );
    const q = (s: string) => document.body.querySelector<HTMLElement>(s);
    return { el, visible, events, q, unmount };
  }

  it('CommonModal: defaults, the look of each type, and its events', async () => {
    const m = withModal(CommonModal, { description: '继续吗?' });
    expect(m.q('.modal-title')!.textContent).toBe('提示');
    expect([m.q('.modal-cancel')!.textContent, m.q('.modal-confirm')!.textContent]).toEqual(['取消', '确认']);
    expect(m.q('.modal-confirm')!.style.backgroundColor.toLowerCase()).toMatch(/#a049fd|rgb\(160, 73, 253\)/);
    m.q('.modal-confirm')!.click();
    await nextTick();
    expect(m.events).toEqual(['confirm', 'visible:false']);
    expect(m.q('.modal-backdrop')).toBeNull();
    m.visible.value = true;
    await nextTick();
    m.q('.modal-backdrop')!.click();
    await nextTick();
    m.visible.value = true;
    await nextTick();
    m.q('.modal-box')!.click(); // inside the box: stays
    m.q('.modal-cancel')!.click();
    expect(m.events).toEqual(['confirm', 'visible:false', 'visible:false', 'cancel', 'visible:false', 'cancel']);
    m.unmount();
    mounted.pop();
    const warn = withModal(CommonModal, { type: 'error', title: '出错', confirmText: '重试' });
    expect(warn.q('.modal-confirm')!.textContent).toBe('重试');
    expect(warn.q('.modal-confirm')!.style.backgroundColor.toLowerCase()).toMatch(/#ef4444|rgb\(239, 68, 68\)/);
  });

  it('DeleteConfirmModal: confirm only asks; the caller closes it', async () => {
    const m = withModal(DeleteConfirmModal);
    expect(m.q('.modal-title')!.textContent).toBe('确认删除?');
    expect(m.q('.modal-description')!.textContent).toBe('此操作将无法撤销。');
    expect(m.q('.modal-confirm')!.textContent).toBe(' 确认删除 ');
    m.q('.modal-confirm')!.click();
    await nextTick();
    expect(m.events).toEqual(['confirm']);
    expect(m.q('.modal-backdrop')).not.toBeNull();
    m.q('.modal-cancel')!.click();
    await nextTick();
    expect(m.events).toEqual(['confirm', 'visible:false', 'cancel']);
    expect(m.q('.modal-backdrop')).toBeNull();
  });
});

describe('context menu', () => {
  // Page 800 x 600; a menu of five options is 192 px high.
  it.each([
    [{ x: 100, y: 100 }, 5, { x: 100, y: 100 }],
    [{ x: 700, y: 100 }, 5, { x: 632, y: 100 }], // right edge
    [{ x: 100, y: 580 }, 5, { x: 100, y: 400 }], // 20 px above the bottom: opens upwards, 8 px off
    [{ x: 790, y: 590 }, 5, { x: 632, y: 400 }], // corner
    [{ x: 640, y: 408 }, 5, { x: 640, y: 408 }], // just fits
    [{ x: 641, y: 409 }, 5, { x: 632, y: 400 }],
    [{ x: -20, y: 3 }, 1, { x: 8, y: 8 }], // top-left
    [{ x: 100, y: 300 }, 20, { x: 100, y: 8 }], // taller than the page: from the top
  ])('at %j with %i options', (at, count, want) => {
    expect(placeContextMenu(at, count, 800, 600)).toEqual(want);
  });

  it('opens placed, closes on a click, the wheel or another request once open, and runs the chosen action', async () => {
    vi.useFakeTimers();
    Object.assign(window, { innerWidth: 800, innerHeight: 600 });
    const visible = ref(true);
    const chosen: string[] = [];
    const options = ['复制', '重命名', '删除', '导出', '分享'].map((label) => ({ label, icon: label === '删除' ? 'ph:trash' : undefined, action: () => chosen.push(label) }));
    mount(() => h(ContextMenu, { visible: visible.value, position: { x: 100, y: 580 }, options, 'onUpdate:visible': (v: boolean) => (visible.value = v) }));
    const menu = () => document.body.querySelector<HTMLElement>('.context-menu');
    expect(menu()!.style.top).toBe('400px');
    expect(menu()!.querySelectorAll('button')).toHaveLength(5);
    // The click that opened it, still on its way, does not close it.
    document.body.click();
    expect(visible.value).toBe(true);
    vi.advanceTimersByTime(10);
    menu()!.click(); // its own clicks stay inside
    const own = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    menu()!.dispatchEvent(own);
    expect(own.defaultPrevented).toBe(true);
    expect(visible.value).toBe(true);
    for (const close of [() => document.body.click(), () => document.dispatchEvent(new WheelEvent('wheel')), () => document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }))]) {
      visible.value = true;
      await nextTick();
      vi.advanceTimersByTime(10);
      close();
      await nextTick();
      expect(visible.value).toBe(false);
      expect(menu()).toBeNull();
    }
    visible.value = true;
    await nextTick();
    vi.advanceTimersByTime(10);
    menu()!.querySelectorAll('button')[2].click();
    await nextTick();
    expect(chosen).toEqual(['删除']);
    expect(visible.value).toBe(false);
    // Closed: the page's clicks no longer reach it.
    visible.value = false;
    document.body.click();
    expect(chosen).toEqual(['删除']);
  });
});

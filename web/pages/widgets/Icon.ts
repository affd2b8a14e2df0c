// The icon component of every page: <Icon icon="ph:star-fill" :width="20" />. The icons are the
// components of the icon set, each a module of its own loaded the first time a page shows it, so
// a page carries only the names of the others.
import { defineComponent, h, markRaw, shallowReactive, type Component, type PropType } from 'vue';
import { ICON_NAMES, loadIconModule } from 'virtual:orbitane-icons';
import { Logger } from '../runtime/logger';
import { resolveIconName, type IconWeight } from './icon_names';

const names = new Set(ICON_NAMES);

const loaded = shallowReactive(new Map<string, Component>());
const pending = new Map<string, Promise<void>>();

export const hasIcon = (component: string) => names.has(component);

// Loads the icon's module (once); the components showing it render it when it is there.
export function loadIcon(component: string): Promise<void> {
  let p = pending.get(component);
  if (!p) {
    p = names.has(component)
      ? loadIconModule(component).then(
          (c) => void loaded.set(component, markRaw(c)),
          (e) => {
            pending.delete(component);
            Logger.error('Icon', `图标加载失败: ${component}`, e);
          },
        )
      : Promise.resolve();
    pending.set(component, p);
  }
  return p;
}

const px = (n: number) => `${n}px`;

function widthOf(width: unknown): number {
  const n = typeof width === 'number' ? width : typeof width === 'string' && width.trim() !== '' ? Number(width) : NaN;
  return Number.isFinite(n) ? n : 24;
}

function heightStyle(height: unknown, width: number): string | null {
  if (height === undefined || height === null || height === '') return null;
  const n = typeof height === 'number' ? height : Number(height);
  if (Number.isFinite(n)) return n === width ? null : px(n);
  return String(height);
}

export const Icon = defineComponent({
  name: 'Icon',
  inheritAttrs: false,
  props: {
    icon: { type: String, required: true },
    width: { type: [Number, String] as PropType<number | string>, default: undefined },
    height: { type: [Number, String] as PropType<number | string>, default: undefined },
    weight: { type: String as PropType<IconWeight>, default: undefined },
  },
  setup(props, { attrs }) {
    return () => {
      const found = resolveIconName(props.icon, hasIcon);
      if (!found) {
        Logger.warn('Icon', `未找到图标: ${props.icon}`);
        return null;
      }
      const size = widthOf(props.width);
      const height = heightStyle(props.height, size);
      const component = loaded.get(found.component);
      if (!component) {
        void loadIcon(found.component);
        // Holds the icon's place until its module is there.
        return h('span', {
          ...attrs,
          'data-icon': props.icon,
          style: [{ display: 'inline-block', width: px(size), height: height ?? px(size) }, attrs.style],
        });
      }
      return h(component, {
        ...attrs,
        'data-icon': props.icon,
        size,
        weight: props.weight ?? found.weight ?? 'regular',
        style: height ? [attrs.style, { height }] : attrs.style,
      });
    };
  },
});

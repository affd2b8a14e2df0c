// The icon component of every page: <Icon icon="ph:star-fill" :width="20" />. The icons are the
// components of the icon set, each a module of its own loaded the first time a page shows it. A
// page knows the icons its sources name; a name outside them (a flow's icon, say) first brings in
// the list of the whole set.
import { defineComponent, h, markRaw, ref, shallowReactive, type Component, type PropType } from 'vue';
import { USED_ICONS, loadIconModule, loadIconNames as loadAllNames } from 'virtual:orbitane-icons';
import { Logger } from '../runtime/logger';
import { hasIconNameForm, resolveIconName, type IconWeight } from './icon_names';

const names = new Set(USED_ICONS);
const wholeSet = ref(false);
let listing: Promise<void> | null = null;

const loaded = shallowReactive(new Map<string, Component>());
const pending = new Map<string, Promise<void>>();

// Whether the set has the component, as far as this page knows it (see loadIconNames).
export const hasIcon = (component: string) => names.has(component);

// Brings in the names of the whole set (once); the icons waiting for it render when it is there.
export function loadIconNames(): Promise<void> {
  listing ??= loadAllNames().then(
    (all) => {
      for (const n of all) names.add(n);
      wholeSet.value = true;
    },
    (e) => {
      listing = null;
      Logger.error('Icon', '图标列表加载失败', e);
    },
  );
  return listing;
}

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
      const size = widthOf(props.width);
      const height = heightStyle(props.height, size);
      // Holds the icon's place until what it needs is there.
      const placeholder = () =>
        h('span', {
          ...attrs,
          'data-icon': props.icon,
          style: [{ display: 'inline-block', width: px(size), height: height ?? px(size) }, attrs.style],
        });
      if (!found) {
        if (!wholeSet.value && hasIconNameForm(props.icon)) {
          void loadIconNames();
          return placeholder();
        }
        Logger.warn('Icon', `未找到图标: ${props.icon}`);
        return null;
      }
      const component = loaded.get(found.component);
      if (!component) {
        void loadIcon(found.component);
        return placeholder();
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

// A resource's type as the panels show it: the type's icon in its colour (or the type as text when
// it has none) and its tag, with the type and its description as the tooltip.
import { defineComponent, h, type PropType } from 'vue';
import { colorValue, fileTypeEntry } from '../file_types';
import { Icon } from './Icon';
import type { IconWeight } from './icon_names';

export const FileTypeTag = defineComponent({
  name: 'FileTypeTag',
  props: {
    type: { type: String, default: '' },
    showIcon: { type: Boolean, default: true },
    showTag: { type: Boolean, default: true },
    iconSize: { type: Number, default: 16 },
    iconClass: { type: String, default: '' },
    iconWeight: { type: String as PropType<IconWeight>, default: 'regular' },
    tagClass: { type: String, default: '' },
    customClass: { type: String, default: '' },
  },
  setup(props) {
    return () => {
      const entry = fileTypeEntry(props.type);
      const parts = [];
      if (props.showIcon) {
        parts.push(
          entry?.icon
            ? h(Icon, { icon: entry.icon, width: props.iconSize, weight: props.iconWeight, class: props.iconClass, style: { color: colorValue(entry.color) } })
            : h('span', { class: 'file-type-text' }, props.type),
        );
      }
      if (props.showTag && entry?.tag) parts.push(h('span', { class: ['file-type-tag-text', props.tagClass] }, entry.tag));
      return h('span', { class: ['file-type-tag', props.customClass], title: `${props.type} - ${entry?.description ?? '文件类型'}` }, parts);
    };
  },
});

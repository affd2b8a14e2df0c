// A page of the runtime alone, for the end-to-end tests: the page app with the theme, one icon
// whose name the test sets, and the logger and theme calls at the test's hand.
import { h, reactive, ref } from 'vue';
import { createPageApp } from '../../../../web/pages/runtime/app';
import { Logger } from '../../../../web/pages/runtime/logger';
import { setAccentColor, setTheme, THEME_COLORS, useTheme, type Theme } from '../../../../web/pages/runtime/theme';
import { signalAppReady } from '../../../../web/pages/runtime/window';
import { Icon } from '../../../../web/pages/widgets/Icon';
import CommonModal from '../../../../web/pages/widgets/CommonModal.vue';
import ContextMenu from '../../../../web/pages/widgets/ContextMenu.vue';
import SleekToast from '../../../../web/pages/widgets/SleekToast.vue';
import { useSleekToast } from '../../../../web/pages/widgets/toast';

const icon = ref('ph:star-fill');
const menu = reactive({ visible: false, x: 0, y: 0, count: 0 });
const modal = ref(false);
createPageApp({
  render: () => [
    h('div', { id: 'probe' }, [h(Icon, { icon: icon.value, width: 20 })]),
    h(SleekToast),
    h(CommonModal, { visible: modal.value, type: 'warning', title: '保存更改?', description: '关闭前保存当前工作流。', 'onUpdate:visible': (v: boolean) => (modal.value = v) }),
    h(ContextMenu, {
      visible: menu.visible,
      position: { x: menu.x, y: menu.y },
      options: Array.from({ length: menu.count }, (_, i) => ({ label: `选项 ${i + 1}`, icon: i === 0 ? 'ph:trash' : undefined, action: () => {} })),
      'onUpdate:visible': (v: boolean) => (menu.visible = v),
    }),
  ],
}).mount('#app');
signalAppReady();

type Level = 'debug' | 'info' | 'warn' | 'error';
const probe = {
  log: (level: Level, tag: string, ...values: unknown[]) => Logger[level](tag, ...values),
  icon: (name: string) => void (icon.value = name),
  setTheme: (theme: Theme) => setTheme(theme),
  setAccent: (name: string) => setAccentColor(THEME_COLORS.find((c) => c.name === name)!),
  menu: (x: number, y: number, count: number) => Object.assign(menu, { visible: true, x, y, count }),
  modal: () => void (modal.value = true),
  toast: (message: string) => useSleekToast().success(message),
  theme: () => ({ ...useTheme().state, accentColor: useTheme().state.accentColor.name }),
};
(window as unknown as { __probe: typeof probe }).__probe = probe;

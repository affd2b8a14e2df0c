// A page of the runtime alone, for the end-to-end tests: the page app with the theme, one icon
// whose name the test sets, and the logger and theme calls at the test's hand.
import { h, ref } from 'vue';
import { createPageApp } from '../../../../web/pages/runtime/app';
import { Logger } from '../../../../web/pages/runtime/logger';
import { setAccentColor, setTheme, THEME_COLORS, useTheme, type Theme } from '../../../../web/pages/runtime/theme';
import { signalAppReady } from '../../../../web/pages/runtime/window';
import { Icon } from '../../../../web/pages/widgets/Icon';

const icon = ref('ph:star-fill');
createPageApp({ render: () => h('div', { id: 'probe' }, [h(Icon, { icon: icon.value, width: 20 })]) }).mount('#app');
signalAppReady();

type Level = 'debug' | 'info' | 'warn' | 'error';
const probe = {
  log: (level: Level, tag: string, ...values: unknown[]) => Logger[level](tag, ...values),
  icon: (name: string) => void (icon.value = name),
  setTheme: (theme: Theme) => setTheme(theme),
  setAccent: (name: string) => setAccentColor(THEME_COLORS.find((c) => c.name === name)!),
  theme: () => ({ ...useTheme().state, accentColor: useTheme().state.accentColor.name }),
};
(window as unknown as { __probe: typeof probe }).__probe = probe;

// Themes shared by all windows: light or dark, an accent colour and the window opacity, kept in
// local storage so that a change in one window reaches every other one by its storage event.
import { reactive, readonly } from 'vue';
import { invoke, hasShell, currentLabel } from './bridge';

export type Theme = 'light' | 'dark';
export interface ThemeColor {
  name: string;
  primary: string;
  secondary: string;
  darkPrimary: string;
}

export const THEME_COLORS: readonly ThemeColor[] = [
  { name: '灵动紫', primary: '#A049FD', secondary: '#818CF8', darkPrimary: '#C084FC' },
  { name: '星空蓝', primary: '#3B82F6', secondary: '#60A5FA', darkPrimary: '#60A5FA' },
  { name: '翡翠绿', primary: '#10B981', secondary: '#34D399', darkPrimary: '#34D399' },
  { name: '日落橙', primary: '#F97316', secondary: '#FDBA74', darkPrimary: '#FDBA74' },
  { name: '玫瑰红', primary: '#F43F5E', secondary: '#FB7185', darkPrimary: '#FB7185' },
];

const KEYS = { theme: 'orbitane-theme', accent: 'orbitane-accent-color', opacity: 'orbitane-opacity' };
const POPUP_KEYS = { theme: 'orbitane-kite-theme', accent: 'orbitane-kite-accent-color', opacity: 'orbitane-kite-opacity' };

const state = reactive({ theme: 'light' as Theme, accentColor: THEME_COLORS[0], windowOpacity: 0.95 });
let popupPage = false;
let watching = false;

const keys = (popup: boolean) => (popup ? POPUP_KEYS : KEYS);
const isTheme = (v: unknown): v is Theme => v === 'light' || v === 'dark';
const colorNamed = (name: string | null) => THEME_COLORS.find((c) => c.name === name);
const asNumber = (text: string | null) => (text !== null && text.trim() !== '' && Number.isFinite(Number(text)) ? Number(text) : null);

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function storageSet(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage full or refused: the theme still applies to this page
  }
}

function systemTheme(): Theme {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

// The accent's published values in this theme: primary, secondary, light tint and hover tint.
export function accentValues(color: ThemeColor, theme: Theme) {
  const primary = theme === 'dark' ? color.darkPrimary : color.primary;
  const [light, hover] = theme === 'dark' ? ['33', '59'] : ['1A', '40'];
  return { primary, secondary: color.secondary, light: primary + light, hover: primary + hover };
}

function publishAccent() {
  const v = accentValues(state.accentColor, state.theme);
  const s = document.documentElement.style;
  s.setProperty('--theme-primary', v.primary);
  s.setProperty('--theme-secondary', v.secondary);
  s.setProperty('--theme-light', v.light);
  s.setProperty('--theme-light-hover', v.hover);
}

function applyTheme(theme: Theme, save: boolean, popup: boolean) {
  state.theme = theme;
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.classList.toggle('dark', theme === 'dark');
  root.style.colorScheme = popup ? 'light' : theme;
  publishAccent();
  // The window's own frame follows where the shell can; elsewhere this is refused and ignored.
  if (hasShell()) invoke('plugin:window|set_theme', { label: currentLabel(), value: theme }).catch(() => {});
  if (save) storageSet(keys(popup).theme, theme);
}

export function initTheme(popup = false) {
  popupPage = popup;
  const k = keys(popup);
  const stored = storageGet(k.theme);
  const theme = isTheme(stored) ? stored : popup ? 'light' : systemTheme();
  const color = colorNamed(storageGet(k.accent));
  if (color) state.accentColor = color;
  const opacity = asNumber(storageGet(k.opacity));
  if (opacity !== null) state.windowOpacity = opacity;
  applyTheme(theme, false, popup);
  if (!watching && typeof window !== 'undefined') {
    watching = true;
    window.addEventListener('storage', (e) => {
      const kk = keys(popupPage);
      if (e.key === kk.accent) {
        const c = colorNamed(e.newValue);
        if (c) setAccentColor(c, false, popupPage);
      } else if (e.key === kk.theme) {
        if (isTheme(e.newValue)) applyTheme(e.newValue, false, popupPage);
      } else if (e.key === kk.opacity) {
        const n = asNumber(e.newValue);
        if (n !== null) state.windowOpacity = n;
      }
    });
  }
}

export function setTheme(theme: Theme, save = true, popup = popupPage) {
  applyTheme(theme, save, popup);
}

export function toggleTheme() {
  setTheme(state.theme === 'dark' ? 'light' : 'dark');
}

export function setAccentColor(color: ThemeColor, save = true, popup = popupPage) {
  state.accentColor = color;
  publishAccent();
  if (save) storageSet(keys(popup).accent, color.name);
}

// The opacity is written to the shared key whatever the save flag says (the flag stays for the
// callers' sake), so every window follows.
export function setWindowOpacity(value: number, _save = true) {
  state.windowOpacity = value;
  storageSet(KEYS.opacity, String(value));
}

export function useTheme() {
  return { state: readonly(state), initTheme, setTheme, toggleTheme, setAccentColor, setWindowOpacity, THEME_COLORS };
}

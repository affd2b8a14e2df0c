// @vitest-environment happy-dom
// Themes: the stored value, else the system's scheme; accents; changes from other windows.
import { beforeEach, describe, expect, it, vi } from 'vitest';

let prefersDark = false;
beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
  prefersDark = false;
  window.matchMedia = ((q: string) => ({ matches: q.includes('dark') && prefersDark })) as typeof window.matchMedia;
});

const load = () => import('../../../web/pages/runtime/theme');
const root = () => document.documentElement;

describe('initTheme', () => {
  it('applies a stored theme, else the system scheme, without saving it', async () => {
    for (const [stored, system, want] of [
      ['dark', false, 'dark'],
      ['light', true, 'light'],
      ['purple', true, 'dark'],
      [null, false, 'light'],
    ] as const) {
      vi.resetModules();
      localStorage.clear();
      if (stored) localStorage.setItem('orbitane-theme', stored);
      prefersDark = system;
      const t = await load();
      t.initTheme();
      expect(root().getAttribute('data-theme'), String(stored)).toBe(want);
      expect(root().classList.contains('dark')).toBe(want === 'dark');
      expect(localStorage.getItem('orbitane-theme')).toBe(stored);
    }
  });

  it('keeps the default accent for an unknown name and publishes the accent variables', async () => {
    localStorage.setItem('orbitane-accent-color', 'no such colour');
    localStorage.setItem('orbitane-opacity', 'abc');
    const t = await load();
    t.initTheme();
    expect(t.useTheme().state.accentColor.name).toBe('灵动紫');
    expect(t.useTheme().state.windowOpacity).toBe(0.95);
    expect(root().style.getPropertyValue('--theme-primary')).toBe('#A049FD');
    expect(root().style.getPropertyValue('--theme-light')).toBe('#A049FD1A');
    t.setTheme('dark');
    expect(root().style.getPropertyValue('--theme-primary')).toBe('#C084FC');
    expect(root().style.getPropertyValue('--theme-light-hover')).toBe('#C084FC59');
    expect(localStorage.getItem('orbitane-theme')).toBe('dark');
  });

  it('follows the theme and accent changed in another window', async () => {
    const t = await load();
    t.initTheme();
    const change = (key: string, newValue: string) => window.dispatchEvent(new StorageEvent('storage', { key, newValue }));
    change('orbitane-theme', 'dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
    change('orbitane-theme', 'neon');
    expect(root().getAttribute('data-theme')).toBe('dark');
    change('orbitane-accent-color', '翡翠绿');
    expect(t.useTheme().state.accentColor.primary).toBe('#10B981');
    change('orbitane-opacity', '0.5');
    expect(t.useTheme().state.windowOpacity).toBe(0.5);
  });

  it('the pointer popup keeps its own keys, starts light and always uses the light colour scheme', async () => {
    prefersDark = true;
    localStorage.setItem('orbitane-theme', 'dark');
    const t = await load();
    t.initTheme(true);
    expect(root().getAttribute('data-theme')).toBe('light');
    t.setTheme('dark');
    expect(root().style.colorScheme).toBe('light');
    expect(localStorage.getItem('orbitane-kite-theme')).toBe('dark');
    expect(localStorage.getItem('orbitane-theme')).toBe('dark');
    // The opacity always goes to the shared key, whatever the save flag.
    t.setWindowOpacity(0.7, false);
    expect(localStorage.getItem('orbitane-opacity')).toBe('0.7');
  });
});

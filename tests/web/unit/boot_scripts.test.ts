// @vitest-environment happy-dom
// The inline scripts every page runs before its style sheets and modules.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PAGE_FILES } from '../../../web/build/pages.mjs';
import { bootMarkup, moveStyleSheets } from '../../../web/build/boot_html.mjs';

const WEB = resolve(import.meta.dirname, '../../../web');
const run = (name: string) => new Function(readFileSync(resolve(WEB, 'pages/boot', name), 'utf8'))();

let prefersDark = false;
beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('style');
  document.documentElement.className = '';
  prefersDark = false;
  window.matchMedia = ((q: string) => ({ matches: q.includes('dark') && prefersDark })) as typeof window.matchMedia;
});
afterEach(() => vi.useRealTimers());

describe('theme script', () => {
  it('sets the theme and the splash colour before anything else runs', () => {
    prefersDark = true;
    run('theme.js');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.style.getPropertyValue('--splash-bg')).toBe('#0f1117');
    localStorage.setItem('orbitane-theme', 'light');
    run('theme.js');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.style.getPropertyValue('--splash-bg')).toBe('#FAFCFD');
  });

  it('keeps the transparent pages light whatever sets the theme later', async () => {
    prefersDark = true;
    run('theme-transparent.js');
    const root = document.documentElement;
    expect(root.getAttribute('data-theme')).toBe('light');
    root.setAttribute('data-theme', 'dark');
    root.classList.add('dark');
    await new Promise((r) => setTimeout(r, 0));
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(root.style.colorScheme).toBe('light');
  });
});

describe('splash script', () => {
  const page = () => {
    document.body.innerHTML = '<div id="app"></div><div id="splash"></div>';
    run('splash.js');
    return { app: document.getElementById('app')!, splash: () => document.getElementById('splash') };
  };

  it('drops the splash 150 ms after the page marks itself ready', async () => {
    vi.useFakeTimers();
    const { app, splash } = page();
    app.setAttribute('data-app-ready', 'true');
    await vi.advanceTimersByTimeAsync(0);
    expect(splash()?.style.opacity).toBe('0');
    await vi.advanceTimersByTimeAsync(150);
    expect(splash()).toBeNull();
  });

  it('drops the splash after 8 seconds when the page never gets ready', async () => {
    vi.useFakeTimers();
    const { splash } = page();
    await vi.advanceTimersByTimeAsync(7999);
    expect(splash()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(151);
    expect(splash()).toBeNull();
  });
});

describe('page files', () => {
  it('every page has its head and splash markers, before its module and after #app', () => {
    const parts = bootMarkup();
    for (const file of PAGE_FILES) {
      const html = readFileSync(resolve(WEB, file), 'utf8');
      const head = html.match(/<!--boot:(head[a-z:]*)-->/);
      const body = html.match(/<!--boot:(splash|skeleton)-->/);
      expect(head && parts[head[1]], file).toBeTruthy();
      expect(body && parts[body[1]], file).toBeTruthy();
      expect(html.indexOf(head![0]), file).toBeLessThan(html.indexOf('<script type="module"'));
      expect(html.indexOf(body![0]), file).toBeGreaterThan(html.indexOf('<div id="app">'));
      expect(html, file).toContain(`src="/entries/${file.replace('.html', '.ts')}"`);
    }
  });
});

describe('moveStyleSheets', () => {
  it('moves the style sheets from the head to the end of the body, after the splash', () => {
    const html = '<head><script type="module" src="/a.js"></script><link rel="stylesheet" href="/a.css">\n<link rel="stylesheet" href="/b.css"></head><body><div id="splash"></div></body>';
    expect(moveStyleSheets(html)).toBe(
      '<head><script type="module" src="/a.js"></script></head><body><div id="splash"></div><link rel="stylesheet" href="/a.css"><link rel="stylesheet" href="/b.css">\n  </body>',
    );
    expect(moveStyleSheets('<head></head><body></body>')).toBe('<head></head><body></body>');
  });
});

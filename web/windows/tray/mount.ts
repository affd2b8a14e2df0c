// The tray page: the menu, or, when its interface fails, the heading "Tray Crash" and the error.
import { bootPage } from '../../pages/runtime/boot';
import TrayMenu from './TrayMenu.vue';

export function mountTray(): void {
  try {
    bootPage('tray', { root: TrayMenu, show: false, onError: crash });
  } catch (e) {
    crash(e);
  }
}

function crash(e: unknown): void {
  const app = document.getElementById('app');
  if (!app) return;
  app.replaceChildren();
  const h = document.createElement('h1');
  h.textContent = 'Tray Crash';
  const p = document.createElement('p');
  p.textContent = e instanceof Error ? e.message : String(e);
  app.append(h, p);
}

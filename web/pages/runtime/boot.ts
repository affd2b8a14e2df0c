// How a page starts: mount its first screen, mark it ready, then show its window (or, for a
// pre-created page, announce that it waits hidden).
import { nextTick, type Component } from 'vue';
import { createPageApp } from './app';
import { Logger } from './logger';
import { announcePrewarmReady, isPrewarm, showCurrentWindow, signalAppReady, suppressContextMenu } from './window';
import { pageEntry, type PageName } from '../catalogue';
import PageSkeleton from '../widgets/PageSkeleton.vue';

export interface BootOptions {
  root?: Component; // the page's interface; the skeleton until the page is built
  rootProps?: Record<string, unknown>; // what the entry hands the interface (its services)
  // Paths the page mounts under; the main page mounts only on its own.
  paths?: readonly string[];
  // Whether the page shows its window once ready (the tray menu waits for the tray icon).
  show?: boolean;
  // What the page waits for before it counts as ready (its subscriptions).
  ready?: Promise<unknown>;
  // Called instead of logging when the interface fails (an error of a component).
  onError?: (e: unknown) => void;
}

export function bootPage(page: PageName, options: BootOptions = {}): void {
  const entry = pageEntry(page);
  if (options.paths && !options.paths.includes(window.location.pathname)) {
    Logger.warn('PageRuntime', `${entry.file} loaded under ${window.location.pathname}: nothing mounted`);
    return;
  }
  suppressContextMenu();
  const app = createPageApp(options.root ?? PageSkeleton, { popup: page === 'kite-popup' }, options.rootProps ?? { entry });
  if (options.onError) app.config.errorHandler = (e) => options.onError?.(e);
  app.mount('#app');
  void nextTick(async () => {
    if (options.ready) await options.ready.catch((e) => Logger.warn('PageRuntime', 'page start-up failed:', e));
    signalAppReady();
    if (isPrewarm()) await announcePrewarmReady();
    else if (options.show !== false) await showCurrentWindow();
  });
}

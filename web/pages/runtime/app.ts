// The application factory of every page: Vue with the shared store system and the theme.
import { createApp, type Component } from 'vue';
import { createPinia } from 'pinia';
import { initTheme } from './theme';

export interface PageAppOptions {
  skipTheme?: boolean;
  popup?: boolean; // the pointer popup keeps its own theme keys
}

export function createPageApp(root: Component, options: PageAppOptions = {}, props?: Record<string, unknown>) {
  const app = createApp(root, props);
  app.use(createPinia());
  if (!options.skipTheme) initTheme(options.popup ?? false);
  return app;
}

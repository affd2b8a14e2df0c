// The application factory of every page: Vue with the shared store system, the icon and file-type
// components, and the theme.
import { createApp, type Component } from 'vue';
import { createPinia } from 'pinia';
import { FileTypeTag } from '../widgets/FileTypeTag';
import { Icon } from '../widgets/Icon';
import { initTheme } from './theme';

export interface PageAppOptions {
  skipTheme?: boolean;
  popup?: boolean; // the pointer popup keeps its own theme keys
}

export function createPageApp(root: Component, options: PageAppOptions = {}, props?: Record<string, unknown>) {
  const app = createApp(root, props);
  app.use(createPinia());
  app.component('Icon', Icon);
  app.component('FileTypeTag', FileTypeTag);
  if (!options.skipTheme) initTheme(options.popup ?? false);
  return app;
}

declare module 'vue' {
  interface GlobalComponents {
    Icon: typeof Icon;
    FileTypeTag: typeof FileTypeTag;
  }
}

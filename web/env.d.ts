/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

declare module 'virtual:orbitane-icons' {
  import type { Component } from 'vue';
  // The components ("PhStar", ...) that the icon names in the sources resolve to.
  export const USED_ICONS: readonly string[];
  // Every component of the icon set.
  export function loadIconNames(): Promise<readonly string[]>;
  export function loadIconModule(name: string): Promise<Component>;
}

declare module 'virtual:orbitane-icons/fills' {
  // The fill weight's drawing of a few icons, by kebab-case name.
  export const BUILTIN_FILLS: Readonly<Record<string, { viewBox: string; inner: string }>>;
}

declare module 'virtual:orbitane-sdk' {
  // The mini-app SDK's two classic scripts, as served under /sdk/.
  export const app: string;
  export const components: string;
}

declare module 'virtual:orbitane-sdk/epub-reader' {
  // The built-in e-book reader page of generated mini-apps, its script inline.
  export const page: string;
}

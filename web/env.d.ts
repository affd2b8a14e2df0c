/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

declare module 'virtual:orbitane-icons' {
  import type { Component } from 'vue';
  // The components of the icon set ("PhStar", ...).
  export const ICON_NAMES: readonly string[];
  export function loadIconModule(name: string): Promise<Component>;
}

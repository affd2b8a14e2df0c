// The script /sdk/orbitane-app-sdk.js: publishes the SDK class on the page and starts the page's
// visual editor (once, should the script be on the page twice).
import { OrbitaneApp } from './orbitane_app';
import { OrbitaneVisualEditor } from './visual_editor';

const g = globalThis as unknown as { OrbitaneApp: typeof OrbitaneApp; OrbitaneVisualEditor?: OrbitaneVisualEditor };
g.OrbitaneApp = OrbitaneApp;
if (typeof window !== 'undefined' && window.document && !g.OrbitaneVisualEditor) g.OrbitaneVisualEditor = new OrbitaneVisualEditor(window);

// The script /sdk/orbitane-app-sdk.js: publishes the SDK class on the page.
import { OrbitaneApp } from './orbitane_app';

(globalThis as unknown as { OrbitaneApp: typeof OrbitaneApp }).OrbitaneApp = OrbitaneApp;

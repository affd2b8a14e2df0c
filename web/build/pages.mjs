// The page entries of the build, one HTML file each.
export const PAGE_FILES = [
  'index.html',
  'tray.html',
  'login.html',
  'onboarding.html',
  'workbench.html',
  'flow-editor.html',
  'aichat.html',
  'loftchat.html',
  'kite-popup.html',
  'hmi-popup.html',
  'hmi-designer.html',
  'script-designer.html',
  'knowledge-graph.html',
];

// The global API scripts, in the order they go into every page.
export const API_SCRIPTS = [
  'core',
  'autostart',
  'deep-link',
  'dialog',
  'fs',
  'global-shortcut',
  'http',
  'log',
  'notification',
  'opener',
  'shell',
  'sql',
];

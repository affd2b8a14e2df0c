// The window manager and what it is made of; the page's entry makes the page's one
// (entries/services.ts) and hands it to what opens windows.
export * from './host';
export * from './policy';
export { kitePopupPosition, type PopupPlace, type ScreenRect } from './popup_position';
export { EVENTS, TIMINGS, WindowManager, type ManagerDeps, type OpenKind, type OpenRequest } from './manager';

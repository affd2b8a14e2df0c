// The page-skill probe with the mini-app opener of the main window.
import './aiskills';
import { settings } from './ai';
import { pageAppletOpener } from '../../../../web/entries/services';

const opener = pageAppletOpener(settings, () => null);
const api = {
  open: (path: string, title?: string) => opener.openAppletWindow(path, title),
};
export type AppletProbe = typeof api;
(window as unknown as { __applet: AppletProbe }).__applet = api;

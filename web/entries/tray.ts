import { mountTray } from '../windows/tray/mount';

// The tray menu is shown by a right click on the tray icon, never by itself.
mountTray();

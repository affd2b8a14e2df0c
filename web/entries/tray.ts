import { bootPage } from '../pages/runtime/boot';

bootPage('tray');

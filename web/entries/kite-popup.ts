import { bootPage } from '../pages/runtime/boot';

bootPage('kite-popup');

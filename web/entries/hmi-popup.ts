import { bootPage } from '../pages/runtime/boot';

bootPage('hmi-popup');

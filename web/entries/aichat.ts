import { bootPage } from '../pages/runtime/boot';

bootPage('aichat');

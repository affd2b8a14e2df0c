import { bootPage } from '../pages/runtime/boot';

bootPage('script-designer');

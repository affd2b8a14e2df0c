import { bootPage } from '../pages/runtime/boot';

bootPage('flow-editor');

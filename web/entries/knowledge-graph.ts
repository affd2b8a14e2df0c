import { bootPage } from '../pages/runtime/boot';

bootPage('knowledge-graph');

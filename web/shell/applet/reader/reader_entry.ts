// The reader page's own script, placed at the end of its body.
import { startReader } from './reader';

startReader(window);

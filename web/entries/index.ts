import { bootPage } from '../pages/runtime/boot';

// The main page mounts only on its own paths.
bootPage('index', { paths: ['/', '/index.html'] });

// A page with the window manager at the test's hand, as the main window's page holds it.
import * as manager from '../../../../web/shell/windows';
import { invoke } from '../../../../web/pages/runtime/bridge';

const api = { ...manager, invoke };
(window as unknown as { __wm: typeof api }).__wm = api;

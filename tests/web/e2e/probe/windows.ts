// A page with the window catalogue and its creation function at the test's hand.
import * as catalogue from '../../../../web/pages/catalogue';
import * as windows from '../../../../web/pages/windows';
import { invoke, listen } from '../../../../web/pages/runtime/bridge';

const heard: { event: string; payload: unknown; at: number }[] = [];
void listen('orbitane:prewarm-ready', (e) => heard.push({ event: 'orbitane:prewarm-ready', payload: e.payload, at: Date.now() }));
const api = { ...catalogue, ...windows, invoke, heard };
(window as unknown as { __windows: typeof api }).__windows = api;

// The main window's side of the pointer at the test's hand: the real pick over the program (picker,
// enricher, window manager) and the popup opened with a record, on the AI probe's model store.
import './ai';
import { settings } from './ai';
import { mainPointerPick } from '../../../../web/entries/main_pointer';
import { pageWindowManager } from '../../../../web/entries/services';
import { invoke } from '../../../../web/pages/runtime/bridge';

const wm = pageWindowManager();
const pick = mainPointerPick(wm, settings, (op) => invoke(`plugin:window|${op}`, { label: 'main' }).then(() => undefined));

const api = {
  invoke,
  pick: () => pick('window'),
  // As the main window does at start, so that the popup is there when a pick comes.
  precreate: () => wm.precreate('kitepopup'),
  open: (record: Record<string, unknown>) => wm.open('kite-popup', { rect: null as never, record }),
};
export type PointerProbe = typeof api;
(window as unknown as { __ptr: PointerProbe }).__ptr = api;

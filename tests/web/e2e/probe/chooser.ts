// A page that asks for the file dialogs as the pages do, so a test meets the page's own chooser.
import { invoke } from '../../../../web/pages/runtime/bridge';

const choose = (mode: 'open' | 'save', options: Record<string, unknown>) =>
  mode === 'save' ? invoke('plugin:dialog|save', { options }) : invoke('plugin:dialog|open', { options });
(window as unknown as { __choose: typeof choose }).__choose = choose;

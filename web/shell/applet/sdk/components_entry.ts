// The script /sdk/ob-components.js: defines the SDK's elements on the page.
import { defineChatBar } from './chat_bar';

if (typeof window !== 'undefined' && window.customElements) defineChatBar(window);

// The mini-app SDK's scripts as texts, for pages that carry them inline (plain HTML pages opened
// as mini-apps, generated pages): the same texts the program serves under /sdk/.
import { app, components } from 'virtual:orbitane-sdk';

export const SDK_APP_FILE = 'orbitane-app-sdk.js';
export const SDK_COMPONENTS_FILE = 'ob-components.js';

export const sdkTexts: { readonly app: string; readonly components: string } = { app, components };

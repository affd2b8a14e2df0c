// The AI service of a page, over the page's model store. Apart from the other services (and the
// model adapters not reached through them) so that a page making no model calls, the main
// window's, does not load the adapters at start.
import { createAIService, defaultAiServiceDeps } from '../ai';
import { useModelStore } from './services';

export const aiService = createAIService({ ...defaultAiServiceDeps(), store: () => useModelStore() });

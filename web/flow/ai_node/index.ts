export { AiHandler, RAG_TOP_K, type ExecuteOptions } from './ai_handler';
export { KnowledgeBaseService, GLOBAL_PROJECT, type KnowledgeBaseDeps, type KbStatus } from '../../ai/knowledge/global_service';
export { aiNodeLimits } from './resources';
export { mediaTimings } from './media';
export { injectChatWidget, widgetConfig } from './chat_widget';
export { extractHtml, finishPage } from './html_output';
export { scriptJson, scriptSafeJson } from './script_json';
export type * from './types';
export { nodeFiles } from './files';

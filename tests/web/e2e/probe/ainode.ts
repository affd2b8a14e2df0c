// The AI probe page (model store, AI service, gateway address) with the AI node handler and the
// global knowledge base as a window makes them.
import { settings } from './ai';
import { pageAiHandler } from '../../../../web/entries/flow_services';
import { KnowledgeBaseService } from '../../../../web/flow/ai_node';
import { invoke } from '../../../../web/pages/runtime/bridge';
import { shellFiles } from '../../../../web/storage/profiles/files';
import { Logger } from '../../../../web/pages/runtime/logger';

const api = {
  handler: pageAiHandler(settings),
  kb: new KnowledgeBaseService({ invoke: (cmd, args) => invoke(cmd as never, args as never), appDataDir: () => shellFiles.appDataDir(), log: Logger }),
  invoke: (cmd: string, args: Record<string, unknown>) => invoke(cmd as never, args as never),
};
export type AiNodeProbe = typeof api;
(window as unknown as { __ainode: AiNodeProbe }).__ainode = api;

// The skill services of one page, made by its entry: the registry, the suspension store, the
// approvals, the gateway, initSkills and the interop services.
import type { IntentEngine } from '../flow/ai_node/types';
import type { ParserFiles } from '../flow/parsers/deps';
import type { PageClock } from '../shell/windows/host';
import { DangerApprovals, type ModalDialog } from './approvals';
import { fileSkills } from './families/fs';
import { appOpenSkill } from './families/app_open';
import { appRemoveSkills } from './families/app_remove';
import { fileBatchSkills } from './families/fs_batch';
import { inputSkills } from './families/input';
import { screenSkills, type FlowAssetSink, type ScreenDeps } from './families/screen_ocr_ui_debug';
import { uiaSkills } from './families/sys_uia';
import { OcrParser } from '../flow/parsers/ocr';
import { systemSkills } from './families/sys_script';
import { webSkills } from './families/web_fetch';
import { AppHandler, BrowserHandler, OcrHandler, ScriptHandler, backendOcrReader } from './handlers';
import { utilitySkills } from './families/sys_echo';
import { dataSkills } from './families/data';
import { aiSkills, type AiSkillDeps } from './families/ai_knowledge';
import { docSkills, type DocSkillDeps } from './families/doc_app';
import { parseSkills, resourceSkills, type FlowResources } from './families/parse_resource_agent';
import { SkillGateway } from './gateway';
import { createSkillInit, type SkillInit } from './init';
import { defaultSleep } from './interop/backend';
import { interopServices, type ChatModel, type InteropDeps, type InteropServices } from './interop';
import { SkillRegistry } from './registry';
import {
  builtinPlaybooks,
  CategoryResolver,
  FallbackEngine,
  IntentCache,
  IntentParser,
  PlanOptimizer,
  PlaybookRegistry,
  SkillEngine,
  SkillExecutor,
  SkillJudge,
  SkillRouter,
  TrickMatcher,
  UserFolders,
  type PlannerModel,
  type SkillPlan,
} from './planner';
import { SkillNodeHandler } from './skill_node';
import { SuspendManager } from './suspend';
import { attachSuspendPrompt } from './suspend_prompt';
import type { SkillLog } from './types';

export interface SkillServiceDeps extends InteropDeps {
  clock: PageClock;
  log: SkillLog;
  model: ChatModel;
  // The page's file access, for reading documents.
  files?: ParserFiles;
  // The page's Worker constructor, for the script sandbox.
  Worker?: typeof Worker;
  // Where captures made for a flow become its resources; without it they are not registered.
  flowAssets?: FlowAssetSink;
  // The AI service and the knowledge base, for the AI skills; without them those are not registered.
  content?: AiSkillDeps;
  // Where generated documents are saved; without it the document skills are not registered.
  documents?: DocSkillDeps;
  // The planner's model calls (streamed); without it the plain chat answers in one piece.
  planner?: PlannerModel;
  // The active flow's resources; without them the resource skills are not registered.
  resources?: FlowResources;
  // Where the user allows or refuses a skill (the page's own dialog); the system dialog otherwise.
  approvalDialog?: ModalDialog;
}

export interface NodeHandlers {
  script: ScriptHandler;
  app: AppHandler;
  browser: BrowserHandler;
  ocr: OcrHandler;
}

export interface SkillServices extends SkillInit {
  registry: SkillRegistry;
  suspend: SuspendManager;
  approvals: DangerApprovals;
  gateway: SkillGateway;
  interop: InteropServices;
  skillNode: SkillNodeHandler;
  executor: SkillExecutor;
  optimizer: PlanOptimizer;
  router: SkillRouter;
  tricks: TrickMatcher;
  playbooks: PlaybookRegistry;
  cache: IntentCache;
  categories: CategoryResolver;
  folders: UserFolders;
  parser: IntentParser;
  judge: SkillJudge;
  engine: SkillEngine;
  // The planner and executor as the AI node uses them.
  intent: IntentEngine;
  handlers: NodeHandlers;
  // Stops the suspension prompt and the clean-up timer.
  dispose(): void;
}

export function createSkillServices(deps: SkillServiceDeps): SkillServices {
  const { clock, log } = deps;
  const interop = interopServices(deps, deps.model);
  const registry = new SkillRegistry(log);
  const host = { invoke: deps.invoke, log, files: deps.files };
  const ocr = new OcrHandler(backendOcrReader(deps.invoke));
  const sleep = deps.sleep ?? defaultSleep;
  const screen: ScreenDeps = {
    invoke: deps.invoke,
    log,
    screen: interop.screen,
    input: interop.input,
    uia: interop.uia,
    window: interop.window,
    ocr,
    parser: new OcrParser({ invoke: deps.invoke, sleep }),
    sleep,
    now: deps.now ?? (() => Date.now()),
    uuid: () => globalThis.crypto.randomUUID(),
    assets: deps.flowAssets,
  };
  // The home folder's number in the path plug-in.
  const homeDir = async () => String(await deps.invoke('plugin:path|resolve_directory', { directory: 21 }));
  // The path plug-in's numbers of the folders a download may go to: downloads, documents, desktop,
  // the application's data.
  const folder = (directory: number) => async () => String(await deps.invoke('plugin:path|resolve_directory', { directory }));
  let gateway: SkillGateway | null = null;
  const folders = new UserFolders((directory) => deps.invoke('plugin:path|resolve_directory', { directory }), log);
  void folders.load();
  const router = new SkillRouter(log, () => ({ home: folders.current?.home ?? null }));
  const tricks = new TrickMatcher(registry, log);
  const playbooks = new PlaybookRegistry(log);
  const init = createSkillInit({
    registry,
    log,
    skills: () => [
      ...utilitySkills(),
      ...screenSkills(screen),
      ...fileSkills(host),
      ...fileBatchSkills(host, { listen: deps.listen, sleep: deps.sleep, now: deps.now }),
      ...uiaSkills(screen),
      ...inputSkills(screen),
      appOpenSkill(host, interop.appControl),
      ...systemSkills(host, interop, { sleep }),
      ...appRemoveSkills(host, { dialog: interop.dialog, sleep, home: homeDir }),
      ...dataSkills(host),
      ...(deps.content ? aiSkills(host, deps.content) : []),
      ...(deps.documents ? docSkills(host, deps.documents) : []),
      ...parseSkills(host, { ocr: screen.parser, invokeSkill: (actionId, payload, context) => gateway!.invoke({ actionId, payload, context }) }),
      ...(deps.resources ? resourceSkills(host, deps.resources) : []),
      ...webSkills(host, {
        screen: interop.screen,
        ocr,
        callDynamic: (name, payload) => gateway!.callDynamic(name, payload),
        sleep: sleep,
        now: deps.now ?? (() => Date.now()),
        downloadsDir: folder(7),
        saveRoots: async () => Promise.all([folder(6)(), folder(18)(), folder(14)()]),
      }),
    ],
    afterInit: [() => tricks.invalidate(), () => playbooks.load(builtinPlaybooks())],
  });
  const suspend = new SuspendManager(clock, log);
  const approvalDialog = deps.approvalDialog ?? interop.dialog;
  const approvals = new DangerApprovals(approvalDialog, clock, log);
  gateway = new SkillGateway({ registry, suspend, approvals, initSkills: init.initSkills, clock, log });
  const unprompt = attachSuspendPrompt(suspend, gateway, approvalDialog, log, () => clock.now());
  suspend.start();
  const planner: PlannerModel = deps.planner ?? {
    chat: (messages) => deps.model.chat(messages),
    chatStream: async (messages, _model, _t, onChunk) => onChunk(await deps.model.chat(messages)),
  };
  const executor = new SkillExecutor({ gateway, registry, approvals, initSkills: init.initSkills, clock, log, sandbox: { Worker: deps.Worker } });
  const optimizer = new PlanOptimizer(log);
  const categories = new CategoryResolver(registry, log);
  const cache = new IntentCache();
  const parser = new IntentParser({ registry, categories, model: planner, folders, initSkills: init.initSkills, log });
  const judge = new SkillJudge({ registry, router, tricks, playbooks, categories, model: planner, folders, initSkills: init.initSkills, log });
  const fallback = new FallbackEngine({ model: planner, gateway, registry, approvals, log });
  const engine = new SkillEngine({ router, playbooks, cache, planner: parser, optimizer, executor, fallback, gateway, log });
  return {
    ...init,
    registry,
    suspend,
    approvals,
    gateway,
    interop,
    skillNode: new SkillNodeHandler(gateway, log),
    executor,
    optimizer,
    router,
    tricks,
    playbooks,
    cache,
    categories,
    folders,
    parser,
    judge,
    engine,
    intent: {
      parse: (sentence, resources, model) => parser.parse(sentence, resources, model),
      execute: (plan, context) => executor.execute(plan as SkillPlan, context),
    },
    handlers: {
      script: new ScriptHandler({ invoke: deps.invoke, log, clock, sandbox: { Worker: deps.Worker } }),
      app: new AppHandler(interop.appControl),
      browser: new BrowserHandler(interop.browser),
      ocr,
    },
    dispose() {
      unprompt();
      suspend.stop();
    },
  };
}

export type { SkillDefinition, SkillResult, SkillInvocation, SkillContext, SkillPayload } from './types';
export { SkillCategory } from './types';

// The records of one AI node run: what the orchestrator hands in, the working record, the result,
// and what the handler reaches (injected by the page's entry).
import type { ChatRequest } from '../../ai/service/ai_service';
import type { ChatResult, AudioOptions, ImageOptions, VideoOptions, VideoResult, VideoTaskState } from '../../ai/service/openai_adapter';
import type { ModelType } from '../../ai/service/ai_service';
import type { CatalogueEntry } from '../../ai/model_selection';
import type { ProviderRecord } from '../../ai/providers/record';
import type { MediaTimings } from './media';
import type { KnowledgePassage } from '../../ai/knowledge/types';

export interface NodeAsset {
  id?: string;
  name?: string;
  type?: string;
  path?: string;
  content_path?: string;
  // Extracted text.
  content?: string;
  metadata?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export interface AdvancedConfig {
  selectedModel?: string;
  selectedProviderId?: string;
  temperature?: unknown;
  systemPrompt?: string;
  ragEnabled?: boolean;
  maxTokens?: unknown;
  [key: string]: unknown;
}

export interface PlanStep {
  skill: string;
  parameters?: Record<string, unknown>;
  rationale?: string;
  [key: string]: unknown;
}

export interface SkillPlan {
  steps: PlanStep[];
  originalPrompt?: string;
  isDirectResponse?: boolean;
  [key: string]: unknown;
}

export interface StepResult {
  skill: string;
  status: 'success' | 'failed' | 'skipped';
  data?: unknown;
  error?: string;
  parameters?: Record<string, unknown>;
  rationale?: string;
}

export interface OutputFile {
  name: string;
  ext: string;
  path: string;
}

export interface PlanExecutionResult {
  output: string;
  steps: StepResult[];
  files: OutputFile[];
  hasErrors?: boolean;
}

export interface NodeConfig {
  actionType?: string;
  model?: string;
  temperature?: unknown;
  pinnedPlan?: { plan?: SkillPlan | null } | null;
  advancedConfig?: AdvancedConfig;
  [key: string]: unknown;
}

export interface ChatWidgetConfig {
  systemPrompt?: string | null;
  kbProjectId?: string | null;
  ragEnabled?: boolean;
  ragTopK?: number;
  welcomeMessage?: string | null;
  apiEndpoint?: string | null;
  apiKey?: string | null;
  model?: string | null;
  usePageContent?: boolean;
  position?: string;
  theme?: string;
}

export interface AiNodeInput {
  prompt?: string;
  config?: NodeConfig;
  nodeTitle?: string;
  rules?: string;
  nodeRules?: string;
  flowId?: string | null;
  nodeDir?: string;
  assets?: NodeAsset[];
  kbProjectId?: string | null;
  chatConfig?: ChatWidgetConfig | null;
}

export interface AvailableResource {
  id?: string;
  name: string;
  type: string;
  variable?: string;
  path?: string;
  metadata: Record<string, unknown>;
}

export type ExecutionModelType = 'text' | 'image' | 'video' | 'audio' | 'unknown';

// The model a node runs on and how it was chosen.
export interface ResolvedModels {
  brainModel: string;
  executionModel: string;
  executionProviderId: string;
  executionModelCapabilities: string[];
  executionModelType: ExecutionModelType;
  temperature: number;
  // Set when the node's model could not be used.
  warning?: string;
}

export interface AiNodeRun extends Omit<ResolvedModels, 'warning'> {
  input: AiNodeInput;
  systemPrompt: string;
  finalPrompt: string;
  availableResources: AvailableResource[];
  plan: SkillPlan | null;
  executionResult: PlanExecutionResult | null;
  onStream?: StreamCallback;
  chatConfig?: ChatWidgetConfig | null;
  referenceImageUrl?: string;
  referenceImageUrls?: string[];
  startFrameUrl?: string;
  endFrameUrl?: string;
  isHtmlTemplateFilling: boolean;
  htmlTemplateContent?: string;
  // What the run had to do against the node's configuration, shown in its log and record.
  warnings: string[];
}

export interface AiNodeResult {
  type: 'ai_response';
  actionType: string;
  content: string;
  raw: unknown;
  usage: unknown;
  steps?: StepResult[];
  files?: OutputFile[];
  warnings?: string[];
}

// The whole answer text so far, after each streamed piece.
export type StreamCallback = (textSoFar: string) => void;

export type NodeLogLevel = 'info' | 'warn' | 'error';
export type NodeLog = (level: NodeLogLevel, message: string) => void;

// The model store as the handler reads it.
export interface ModelStoreView {
  activeProviderId: string;
  providers: Record<string, ProviderRecord>;
  activeProvider: ProviderRecord;
  allModels: readonly CatalogueEntry[];
  start(): Promise<void>;
  waitForProviderReady(): Promise<void>;
}

// The AI service's calls the handler makes.
export interface AiModels {
  chatCompletion(req: ChatRequest): Promise<ChatResult>;
  chatCompletionStream(req: ChatRequest, onChunk: (delta: string) => void): Promise<void>;
  getModelType(modelId: string): ModelType;
  generateImages(prompt: string, opts: ImageOptions): Promise<string[]>;
  generateVideo(prompt: string, opts: VideoOptions): Promise<VideoResult>;
  checkVideoTask(taskId: string, providerId?: string): Promise<VideoTaskState>;
  generateAudio(text: string, opts: AudioOptions & { providerId?: string }): Promise<{ url: string }>;
}

export type { KnowledgePassage };

export interface NodeFiles {
  mkdir(path: string): Promise<void>; // with parents
  writeTextFile(path: string, data: string): Promise<void>;
  // The file's bytes, or null when it is larger than maxBytes (then not read past the cap).
  readBytes(path: string, maxBytes: number): Promise<Uint8Array | null>;
}

// The intent planner and plan executor of the skills; absent until they land, and then the
// skill step is skipped.
export interface IntentEngine {
  parse(sentence: string, resources: AvailableResource[], model: string): Promise<SkillPlan>;
  execute(plan: SkillPlan, context: { assets: NodeAsset[]; flowId?: string | null; nodeDir?: string; model: string }): Promise<PlanExecutionResult>;
}

// The two script texts of the mini-app SDK; without them the script tags stay.
export interface MiniAppSdk {
  appSdk(): string | null;
  components(): string | null;
}

export interface AiHandlerDeps {
  store(): ModelStoreView;
  ai: AiModels;
  knowledge: { query(text: string, topK: number): Promise<KnowledgePassage[]> };
  files: NodeFiles;
  // The address of this program's gateway, for pages that talk to it; rejects while it does
  // not serve.
  gatewayBase(): Promise<string>;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
  intent?: IntentEngine | null;
  sdk?: MiniAppSdk | null;
  now?: () => Date;
  sleep?: (ms: number) => Promise<void>;
  // The video task's polling (mediaTimings when not given).
  mediaTimings?: Readonly<MediaTimings>;
}

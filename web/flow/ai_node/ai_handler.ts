// One AI node run: the model chosen, the system prompt written, knowledge and resources folded into
// the prompt, skills planned and run when the node asks for them, then the model called (text,
// or the image, video and speech callers) and an HTML answer saved as output.html.
import { resolveModels } from './models';
import { availableResources, buildSystemPrompt, plannerMetadata, retrievalBlock } from './prompts';
import { framesEnabled, imageReferences, isMediaAsset, mediaUrl, resourceBlock, resourceTextBlock, videoReferences } from './resources';
import { dataTemplateInstructions, dataTemplatePrompt, detectTemplate, HTML_TEMPLATE_INSTRUCTIONS, injectTemplateData } from './template';
import { extractHtml, writeHtmlOutput } from './html_output';
import { callAudio, callImage, callVideo } from './media';
import { decomposeIntent, planShortcut } from './skills';
import type { AiHandlerDeps, AiNodeInput, AiNodeResult, AiNodeRun, NodeAsset, NodeLog, StreamCallback } from './types';

const TAG = 'AiHandler';
export const RAG_TOP_K = 5;
const HTML_PROMPT = /html|htm|网页|页面|svg/i;
const MIN_HTML_TOKENS = 16384;

export interface ExecuteOptions {
  // The node's own log (the run record's), besides the page log.
  log?: NodeLog;
  // The node's time limit or the run's stop: ends the model call and the waiting for a video.
  signal?: AbortSignal;
}

const STREAM_MS = 100;
const STREAM_SLOW_MS = 1000;
const STREAM_LARGE = 1 << 20;

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class AiHandler {
  constructor(private readonly deps: AiHandlerDeps) {}

  async execute(input: AiNodeInput, onStream?: StreamCallback, options: ExecuteOptions = {}): Promise<AiNodeResult> {
    const { deps } = this;
    const warn = (m: string) => {
      deps.log.warn(TAG, m);
      options.log?.('warn', m);
    };
    const config = input.config ?? {};
    const adv = config.advancedConfig ?? {};
    const actionType = config.actionType || 'semantic';
    const assets = input.assets ?? [];

    // 1. The model.
    const models = await resolveModels(config, deps.store(), deps.ai);
    const run: AiNodeRun = {
      input,
      ...models,
      systemPrompt: '',
      finalPrompt: input.prompt ?? '',
      availableResources: availableResources(assets),
      plan: null,
      executionResult: null,
      onStream,
      chatConfig: input.chatConfig,
      isHtmlTemplateFilling: false,
      warnings: [],
    };
    if (models.warning) {
      run.warnings.push(models.warning);
      warn(models.warning);
    }

    // 2. The system prompt.
    run.systemPrompt = buildSystemPrompt({
      title: input.nodeTitle ?? '',
      actionType,
      resources: run.availableResources,
      rules: input.rules,
      nodeRules: input.nodeRules,
      systemPrompt: adv.systemPrompt,
    });

    // 3. Knowledge, before the resources.
    if (adv.ragEnabled) {
      try {
        run.finalPrompt += retrievalBlock(await deps.knowledge.query(input.prompt ?? '', RAG_TOP_K));
      } catch (e) {
        warn('知识库检索失败: ' + message(e));
      }
    }

    // 4. Resources.
    const media = run.executionModelType === 'image' || run.executionModelType === 'video';
    if (assets.length) await this.injectAssetContext(run, assets, media, warn);

    // 5. Templates and skills.
    if (run.executionModelType === 'text' || run.executionModelType === 'unknown') {
      const template = detectTemplate(assets, run.finalPrompt);
      if (template?.kind === 'data') {
        run.systemPrompt += dataTemplateInstructions(template.schema ?? '');
        run.isHtmlTemplateFilling = true;
        run.htmlTemplateContent = template.text;
        run.finalPrompt = dataTemplatePrompt(run.finalPrompt, template, resourceBlock(template.asset));
      } else if (template?.kind === 'html') {
        run.systemPrompt += HTML_TEMPLATE_INSTRUCTIONS;
        run.isHtmlTemplateFilling = true;
      } else {
        await decomposeIntent(run, deps.intent, (list) => availableResources(list).map((r, i) => ({ ...r, metadata: plannerMetadata(list[i]) })));
      }
    }

    // 6. The answer.
    return this.callAiModel(run, actionType, warn, options.signal);
  }

  private async injectAssetContext(run: AiNodeRun, assets: NodeAsset[], media: boolean, warn: (m: string) => void): Promise<void> {
    const { files } = this.deps;
    const adv = run.input.config?.advancedConfig ?? {};
    if (run.executionModelType === 'image') {
      const urls = await this.urls(imageReferences(assets, adv), warn);
      if (urls.length) {
        run.referenceImageUrl = urls[0];
        run.referenceImageUrls = urls;
      }
    } else if (run.executionModelType === 'video') {
      const urls = await this.urls(videoReferences(assets, adv), warn);
      if (urls.length) {
        run.referenceImageUrl = urls[0];
        run.referenceImageUrls = urls;
      }
      if (framesEnabled(adv)) {
        const byId = (id: unknown) => (id ? assets.find((a) => String(a.id) === String(id)) : undefined);
        const start = byId(adv.videoStartFrame);
        const end = byId(adv.videoEndFrame);
        if (start) run.startFrameUrl = (await mediaUrl(start, files, warn)) ?? undefined;
        if (end) run.endFrameUrl = (await mediaUrl(end, files, warn)) ?? undefined;
      }
    }
    run.finalPrompt += resourceTextBlock(media ? assets.filter((a) => !isMediaAsset(a)) : assets);
  }

  private async urls(list: NodeAsset[], warn: (m: string) => void): Promise<string[]> {
    const out: string[] = [];
    for (const a of list) {
      const u = await mediaUrl(a, this.deps.files, warn);
      if (u) out.push(u);
    }
    return out;
  }

  // The gateway's address when the answer's page gets the chat widget; a page whose address
  // cannot be had is written without it.
  private async widgetGateway(run: AiNodeRun, answer: string, warn: (m: string) => void): Promise<string | null> {
    if (!(run.chatConfig || run.input.kbProjectId) || !run.input.nodeDir || extractHtml(answer) === null) return null;
    try {
      return await this.deps.gatewayBase();
    } catch (e) {
      warn('本地网关地址不可用，output.html 不含对话组件: ' + message(e));
      return null;
    }
  }

  private result(run: AiNodeRun, actionType: string, content: string, raw: unknown, usage: unknown, extra: Partial<AiNodeResult> = {}): AiNodeResult {
    const r: AiNodeResult = { type: 'ai_response', actionType, content, raw, usage, ...extra };
    if (run.executionResult?.steps?.length && !r.steps) r.steps = run.executionResult.steps;
    if (run.warnings.length) r.warnings = [...run.warnings];
    return r;
  }

  private async callAiModel(run: AiNodeRun, actionType: string, warn: (m: string) => void, signal?: AbortSignal): Promise<AiNodeResult> {
    const { deps } = this;
    const noTokens = { total_tokens: 0 };
    const shortcut = planShortcut(run);
    if (shortcut) return this.result(run, actionType, shortcut.content, shortcut.content, noTokens, { steps: shortcut.steps, ...(shortcut.files ? { files: shortcut.files } : {}) });

    const prompt = run.finalPrompt || run.input.prompt || '';
    if (run.executionModelType === 'image') {
      const m = await callImage(run, deps.ai, prompt);
      return this.result(run, actionType, m.content, m.raw, noTokens);
    }
    if (run.executionModelType === 'video') {
      const providerName = deps.store().providers[run.executionProviderId]?.name ?? '';
      const sleep = deps.sleep ?? ((ms) => new Promise<void>((r) => setTimeout(r, ms)));
      const m = await callVideo(run, deps.ai, prompt, providerName, async (ms) => {
        signal?.throwIfAborted();
        await sleep(ms);
        signal?.throwIfAborted();
      }, warn, deps.mediaTimings);
      return this.result(run, actionType, m.content, m.raw, noTokens);
    }
    if (run.executionModelType === 'audio') {
      const m = await callAudio(run, deps.ai, prompt);
      return this.result(run, actionType, m.content, m.raw, noTokens);
    }

    const adv = run.input.config?.advancedConfig ?? {};
    const configured = typeof adv.maxTokens === 'number' && adv.maxTokens > 0 ? Math.floor(adv.maxTokens) : undefined;
    const wantsPage = run.isHtmlTemplateFilling || HTML_PROMPT.test(run.finalPrompt);
    const maxTokens = wantsPage ? Math.max(configured ?? 0, MIN_HTML_TOKENS) : configured;
    const request = {
      model: run.executionModel,
      providerId: run.executionProviderId || undefined,
      messages: [
        { role: 'system' as const, content: run.systemPrompt },
        { role: 'user' as const, content: run.finalPrompt },
      ],
      temperature: run.temperature,
      maxTokens,
      signal,
    };

    let answer = '';
    let usage: unknown;
    let raw: unknown;
    if (run.onStream) {
      const stream = run.onStream;
      // The view redraws the whole answer on each update: updates are spaced out, more widely as
      // the answer grows, so a long answer costs the page a bounded share of its time.
      const clock = () => (deps.now ?? (() => new Date()))().getTime();
      let shownAt = -Infinity;
      let shown = 0;
      await deps.ai.chatCompletionStream(request, (delta) => {
        answer += delta;
        const t = clock();
        if (t - shownAt >= (answer.length > STREAM_LARGE ? STREAM_SLOW_MS : STREAM_MS)) {
          shownAt = t;
          shown = answer.length;
          stream(answer);
        }
      });
      if (shown !== answer.length) stream(answer);
      raw = answer;
    } else {
      const r = await deps.ai.chatCompletion(request);
      answer = r.choices?.[0]?.message?.content ?? '';
      usage = r.usage;
      raw = r;
    }
    const received = answer;
    if (run.isHtmlTemplateFilling && run.htmlTemplateContent) {
      const injected = injectTemplateData(run.htmlTemplateContent, answer, warn);
      if (injected.html !== null) answer = injected.html;
    }

    const gateway = await this.widgetGateway(run, answer, warn);
    const page = await writeHtmlOutput(
      answer,
      run.input.nodeDir,
      { chatConfig: run.chatConfig, kbProjectId: run.input.kbProjectId, title: run.input.nodeTitle, gateway, sdk: deps.sdk, now: (deps.now ?? (() => new Date()))() },
      deps.files,
      warn,
    );
    if (page) return this.result(run, actionType, page.content, received, usage ?? noTokens, { files: page.files });
    return this.result(run, actionType, answer, raw, usage ?? noTokens);
  }
}

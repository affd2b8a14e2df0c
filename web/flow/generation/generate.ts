// A sentence becomes the open flow: one chat with the model, the draft checked, then the nodes,
// their planned outputs, the upstream bindings and the resources written. Everything written
// after the flow was saved is undone when a later step fails, and the flow is put back.
import { Logger } from '../../pages/runtime/logger';
import { isNodeOutputAsset, outputAssetRecord } from '../editor/nodes';
import { generateDefaultIcon } from '../icons';
import type { AssetEntry, FlowListStore } from '../list_store';
import type { FlowNode } from '../record';
import type { WorkflowStore } from '../workflow_store';
import { extractDraft } from './extract';
import { assetListText, generationPrompt, STATIC_GENERATION_PROMPT, type SkillInfo } from './prompt';
import { referenceNames, validateDraft, type FlowDraft, type ReusableAsset } from './validate';

const TAG = 'FlowAIGenerator';
const GENERATED = 'AI_GENERATED';
const IMPORTED = 'SKILL_IMPORT';

export interface ChatMessage {
  role: 'system' | 'user';
  content: string;
}

export interface GenerationDeps {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  // One non-streaming answer of the active provider's default model.
  chat(messages: ChatMessage[], options: { temperature: number }): Promise<string>;
  skills(): readonly (SkillInfo & { safetyLevel?: string })[];
  uuid(): string;
  // Whether the active provider runs on this machine.
  localProvider(): boolean;
  now?(): Date;
}

export interface GenerateOptions {
  confirmDraft?(draft: FlowDraft): boolean | Promise<boolean>;
}

const isOutputRecord = (a: AssetEntry) => {
  const m = a.metadata ?? {};
  return m.source === '节点输出' || m.source === GENERATED || m.subType === 'expected_output' || m.subType === 'actual_output';
};

function nodeFrom(draft: FlowDraft['nodes'][number], id: string, local: boolean): FlowNode {
  const c = draft.config;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    id,
    title: draft.title,
    config: {
      actionType: c.actionType,
      prompt: str(c.prompt) || str(c.script),
      script: str(c.script),
      actionId: str(c.actionId),
      params: c.params,
      browserUrl: c.browserUrl,
      enableOcrFallback: c.enableOcrFallback,
      pinnedPlan: c.pinnedPlan,
      interactionConfig: c.interactionConfig,
      importedSkill: c.importedSkill,
      preCheckLogic: 'AND',
      postActionMode: 'success',
      preCheckItems: Array.isArray(c.preCheckItems) ? c.preCheckItems : [],
      postActionItems: Array.isArray(c.postActionItems) ? c.postActionItems : [],
      advancedConfig: {
        timeout: 60000,
        retryCount: 3,
        retryMode: 'exponential',
        killSwitch: false,
        ignoreError: false,
        modelType: local ? 'local' : 'online',
        selectedModel: '',
        selectedProviderId: '',
        temperature: undefined,
        nodeRules: '',
        ragEnabled: c.actionType === 'qa',
      },
    },
  } as FlowNode;
}

// "{{STEP_n_OUTPUT}}" in prompts becomes the title of node n.
function resolveStepOutputs(nodes: FlowNode[]): void {
  for (const node of nodes) {
    const c = node.config as Record<string, unknown>;
    if (typeof c.prompt !== 'string') continue;
    c.prompt = c.prompt.replace(/\{\{\s*STEP_(\d+)_OUTPUT\s*\}\}/gi, (whole, n: string) => {
      const k = Number(n);
      if (k < 1 || k > nodes.length) {
        Logger.warn(TAG, `STEP_${k}_OUTPUT 引用无效：工作流只有 ${nodes.length} 个节点`);
        return whole;
      }
      return `{{${nodes[k - 1]!.title || '未命名节点' + k}}}`;
    });
  }
}

export async function generateFlowFromPrompt(deps: GenerationDeps, prompt: string, progress: (text: string) => void = () => {}, options: GenerateOptions = {}): Promise<boolean> {
  if (!prompt.trim()) return false;
  const wf = deps.workflow();
  const flows = deps.flows();
  const now = () => deps.now?.() ?? new Date();

  let system: string;
  try {
    system = generationPrompt(deps.skills());
    Logger.info(TAG, '使用动态提示词（含技能清单 + 执行机制）');
  } catch (e) {
    Logger.warn(TAG, '动态提示词构建失败，使用静态 fallback:', e);
    system = STATIC_GENERATION_PROMPT;
  }

  const flowId = wf.activeFlowId ?? deps.uuid();
  const existed = flows.flows.some((f) => f.id === flowId);
  const snapshot = {
    name: wf.name,
    description: wf.description,
    category: wf.category,
    icon: wf.icon,
    themeColor: wf.themeColor,
    activeFlowId: wf.activeFlowId,
    nodes: JSON.parse(JSON.stringify(wf.nodes)) as FlowNode[],
  };
  const restoreStore = () => {
    wf.name = snapshot.name;
    wf.description = snapshot.description;
    wf.category = snapshot.category;
    wf.icon = snapshot.icon;
    wf.themeColor = snapshot.themeColor;
    wf.activeFlowId = snapshot.activeFlowId;
    wf.nodes = JSON.parse(JSON.stringify(snapshot.nodes));
  };

  const before = existed ? await flows.fetchFlowAssets(flowId) : [];
  const reusable: ReusableAsset[] = before.filter((a) => !isOutputRecord(a)).map((a) => ({ id: a.id, name: a.name || '未命名资源', type: a.type || 'file' }));

  progress('正在调用 AI 模型...');
  const answer = await deps.chat(
    [
      { role: 'system', content: system },
      { role: 'user', content: prompt + assetListText(reusable) },
    ],
    { temperature: 0.7 },
  );
  progress('正在解析 AI 返回内容...');
  const safety = new Map(deps.skills().map((s) => [s.name, s.safetyLevel]));
  const draft = validateDraft(extractDraft(answer), { assets: reusable, safetyOf: (s) => safety.get(s), now });
  if (options.confirmDraft && !(await options.confirmDraft(draft))) return false;

  progress('正在配置图标与主题色...');
  const color = wf.themeColor || '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0');
  const icon = !wf.icon || wf.icon.startsWith('ph:') ? generateDefaultIcon(draft.category, draft.icon) : wf.icon;

  progress('正在创建节点...');
  const nodes = draft.nodes.map((n) => nodeFrom(n, deps.uuid(), deps.localProvider()));
  resolveStepOutputs(nodes);
  const oldNodeIds = snapshot.activeFlowId === flowId ? snapshot.nodes.map((n) => String(n.id)) : [];
  const batch = deps.uuid();
  const newAssets: string[] = [];
  const newRecords: string[] = [];

  progress('正在应用工作流草稿...');
  try {
    wf.activeFlowId = flowId;
    wf.name = draft.name;
    wf.description = draft.description;
    wf.category = draft.category;
    wf.themeColor = color;
    wf.icon = icon;
    wf.nodes = nodes;
    await wf.saveFlowToDb({ strict: true, syncToCloud: false });

    const have = await flows.fetchFlowAssets(flowId);
    for (const n of nodes) {
      if (have.some((a) => isNodeOutputAsset(a, n.id))) continue;
      const record = outputAssetRecord(deps.uuid(), flowId, n.id, n.title, now());
      newRecords.push(record.id);
      await flows.saveAsset(record);
    }
    if (nodes.length >= 2) {
      const records = await flows.fetchFlowAssets(flowId);
      for (const n of nodes) {
        const seen = new Set<string>();
        for (const name of referenceNames(String((n.config as Record<string, unknown>).prompt ?? ''))) {
          if (name.startsWith('$') || seen.has(name)) continue;
          const up = nodes.find((m) => m !== n && m.title === name);
          if (!up) continue;
          seen.add(name);
          const record = records.find((a) => isNodeOutputAsset(a, up.id));
          if (!record) throw new Error(`无法为节点「${n.title}」绑定上游输出「${name}」`);
          await flows.bindAssetToNode(flowId, String(n.id), record.id, 'input');
        }
      }
    }
    for (const r of draft.resources) {
      let assetId = r.assetId;
      if (r.type === 'url') {
        assetId = deps.uuid();
        newAssets.push(assetId);
        await flows.saveAsset({
          id: assetId,
          flow_id: flowId,
          type: 'url',
          name: r.name,
          path: r.url!,
          metadata: { url: r.url, description: r.description, source: GENERATED, generationBatchId: batch, generationDate: now().toISOString() },
        });
      }
      if (!assetId) throw new Error(`资源「${r.name}」缺少可绑定的资产 ID`);
      for (const title of r.boundNodeTitles) {
        const node = nodes.find((n) => n.title === title);
        if (!node) throw new Error(`资源「${r.name}」无法绑定未知节点「${title}」`);
        await flows.bindAssetToNode(flowId, String(node.id), assetId, 'input');
      }
    }
  } catch (e) {
    try {
      for (const n of nodes) await flows.clearNodeBindings(String(n.id));
      for (const id of newRecords) await flows.removeAssetRecordOnly(id);
      for (const id of newAssets) await flows.removeAsset(id);
      restoreStore();
      if (existed) await wf.saveFlowToDb({ strict: true, syncToCloud: false });
      else await flows.removeFlow(flowId);
    } catch (r) {
      Logger.error(TAG, '失败后的状态恢复未完整执行:', r);
    }
    restoreStore();
    Logger.error(TAG, '生成工作流失败:', e);
    throw e;
  }

  // What the flow held before goes now that the new content is saved.
  try {
    for (const id of oldNodeIds) await flows.clearNodeBindings(id);
    for (const a of before) {
      const m = a.metadata ?? {};
      if (a.node_id && oldNodeIds.includes(String(a.node_id)) && isNodeOutputAsset(a, a.node_id)) await flows.removeAssetRecordOnly(a.id);
      else if ((m.source === GENERATED || m.source === IMPORTED) && m.generationBatchId !== batch) await flows.removeAsset(a.id);
    }
    await flows.reloadAssets();
  } catch (e) {
    Logger.warn(TAG, '新流程已保存，但旧资源清理未完成:', e);
  }
  wf.notifyResourceImport('batch');
  progress('草稿已应用完成');
  return true;
}

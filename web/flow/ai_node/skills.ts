// Desktop skills inside an AI node: when the node asks for them, the intent engine plans (or the
// node's pinned plan is taken), the plan is trimmed of what the model call does anyway, run, and
// its log put in front of the model; some plans answer the node by themselves.
import type { AiNodeRun, IntentEngine, NodeAsset, OutputFile, PlanStep, SkillPlan, StepResult } from './types';

const SUMMARY_SKILLS = ['ai.text_analyze', 'ai.summarize'];
const DOC_SKILLS = ['doc.generate_word', 'doc.generate_pdf', 'doc.generate_markdown', 'app.generate_html'];
const MEDIA_SKILLS = ['ai.image_generate', 'ai.video_generate', 'ai.audio_generate'];
const FILE_SKILLS = ['fs.write', 'fs.copy', 'fs.move', 'fs.rename'];

export function trimPlanSteps(steps: readonly PlanStep[]): PlanStep[] {
  let out = [...steps];
  // The final model call summarises, streamed.
  if (out.length > 1 && SUMMARY_SKILLS.includes(out[out.length - 1].skill)) out = out.slice(0, -1);
  const reads = out.filter((s) => s.skill === 'fs.read').length;
  if (reads >= 2 && out.some((s) => s.skill === 'fs.write' || s.skill === 'fs.copy')) out = out.filter((s) => s.skill !== 'fs.write' && s.skill !== 'app.open');
  return out;
}

const skillAssets = (assets: readonly NodeAsset[]) => assets.filter((a) => a.type === 'skill');

// The resources the planner sees: with skills attached, only those and what belongs to them.
export function planningAssets(assets: readonly NodeAsset[]): NodeAsset[] {
  const skills = skillAssets(assets);
  if (!skills.length) return [...assets];
  const names = new Set(skills.flatMap((s) => [s.id, s.name].filter(Boolean).map(String)));
  return assets.filter((a) => a.type === 'skill' || names.has(String(a.metadata?.belongToSkill ?? '')));
}

export function skipsPlanning(run: AiNodeRun): boolean {
  const input = run.input;
  const pinned = input.config?.pinnedPlan?.plan;
  if (input.flowId && !pinned && !skillAssets(input.assets ?? []).length) return true;
  return (String(input.prompt ?? '').split('[节点产出:').length - 1) >= 2;
}

const EXECUTION_LOG_HEAD = '\n\n⚠️ **系统执行日志 (System Execution Log)**:\n系统已根据您的指令完成了以下操作，请基于此结果回答用户：\n';
const EXECUTION_LOG_TAIL = '\n\n(Note: Physical actions like Opening Apps or Screenshots and OCR analysis are ALREADY DONE. Do not say you cannot do them. Analyze the results above.)';

export async function decomposeIntent(
  run: AiNodeRun,
  intent: IntentEngine | null | undefined,
  resourcesFor: (assets: NodeAsset[]) => AiNodeRun['availableResources'],
): Promise<void> {
  if (!intent || skipsPlanning(run)) return;
  const input = run.input;
  const assets = input.assets ?? [];
  try {
    const pinned = input.config?.pinnedPlan?.plan;
    const plan: SkillPlan = pinned && Array.isArray(pinned.steps) ? pinned : await intent.parse(run.finalPrompt, resourcesFor(planningAssets(assets)), run.brainModel);
    run.plan = plan;
    if (!plan?.steps?.length) return;
    const steps = trimPlanSteps(plan.steps);
    const result = await intent.execute({ ...plan, steps }, { assets, flowId: input.flowId, nodeDir: input.nodeDir, model: run.executionModel });
    run.executionResult = result;
    if (result?.output?.trim()) run.finalPrompt += EXECUTION_LOG_HEAD + result.output + EXECUTION_LOG_TAIL;
  } catch (e) {
    run.finalPrompt += '\n\n[System Warning]: Failed to execute automated actions: ' + (e instanceof Error ? e.message : String(e));
  }
}

export interface Shortcut {
  content: string;
  files?: OutputFile[];
  steps: StepResult[];
}

const ran = (steps: readonly StepResult[], names: string[]) => steps.filter((s) => names.includes(s.skill));
const field = (v: unknown, key: string): string | undefined => {
  const x = v && typeof v === 'object' ? (v as Record<string, unknown>)[key] : undefined;
  return typeof x === 'string' && x ? x : undefined;
};

// An answer the plan already gave, so that no model call is needed; null otherwise.
export function planShortcut(run: AiNodeRun): Shortcut | null {
  const plan = run.plan;
  const result = run.executionResult;
  if (!plan || !result) return null;
  const steps = result.steps ?? [];
  const output = result.output ?? '';
  if (plan.isDirectResponse && output.trim()) return { content: output, steps };
  const files = result.files ?? [];
  if (ran(steps, DOC_SKILLS).length && output.trim() && files.length) return { content: '文档已生成：' + files.map((f) => f.name).join(', '), files, steps };
  if (ran(steps, MEDIA_SKILLS).length && output.trim()) {
    const media = ran(steps, MEDIA_SKILLS).find((s) => s.status === 'success');
    const path = media && (field(media.data, 'path') ?? field(media.data, 'imageUrl') ?? field(media.data, 'url') ?? field(media.data, 'remoteUrl'));
    return { content: path ? `![generated_image](${path})\n\n*(Created with ${run.executionModel})*` : output, steps };
  }
  const written = ran(steps, FILE_SKILLS).find((s) => s.status === 'success');
  if (written) {
    const p = written.parameters ?? {};
    const path = field(p, 'path') ?? field(p, 'destination') ?? field(p, 'target') ?? field(written.data, 'path') ?? field(written.data, 'destination');
    if (!path) return { content: '文件操作已完成', steps };
    const name = path.split(/[\\/]/).pop() ?? path;
    return { content: '文件已生成：' + name + '\n路径：' + path, steps };
  }
  return null;
}

// A reviewed skill draft applied to the open flow: its planned assets stored with the flow and
// its nodes in place of the flow's, then the flow saved.
import type { FlowListStore } from '../list_store';
import type { FlowNode } from '../record';
import type { WorkflowStore } from '../workflow_store';
import type { SkillDraft } from './skill_compile';

export interface SkillApplyDeps {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  // Keeps a package file in the user's folder under the asset; its path.
  writeFile?(assetId: string, name: string, bytes: Uint8Array): Promise<string>;
}

const fromBase64 = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

// The file name a package file is kept under: one segment, never "." or "..".
export function keptFileName(name: string): string {
  const n = name.replace(/[\\/\0]/g, '_').trim();
  return n === '' || n === '.' || n === '..' ? 'skill_resource.txt' : n;
}

export async function importFlowFromSkill(deps: SkillApplyDeps, draft: SkillDraft, status: (text: string) => void = () => {}): Promise<void> {
  const wf = deps.workflow();
  const flows = deps.flows();
  if (!wf.activeFlowId) throw new Error('当前没有打开的工作流');
  if (!wf.name.trim()) wf.name = draft.name;
  if (!wf.description.trim()) wf.description = draft.description;
  status('正在保存工作流...');
  // Assets refer to the flow by id: the flow row comes first.
  if (!flows.flows.some((f) => f.id === wf.activeFlowId)) await wf.saveFlowToDb({ strict: true });
  status('正在写入 Skill 资源...');
  const paths = new Map<string, string>();
  if (deps.writeFile)
    for (const a of draft.skillAssets) if (a.embeddedContentBase64 && a.type !== 'app') paths.set(a.id, await deps.writeFile(a.id, keptFileName(a.name), fromBase64(a.embeddedContentBase64)));
  await flows.saveAssets(
    draft.skillAssets.map((a) => ({
      id: a.id,
      flow_id: wf.activeFlowId,
      type: a.type,
      name: a.name,
      path: paths.get(a.id) ?? '',
      metadata: {
        ...a.metadata,
        description: a.role + ' 文件：' + a.sourcePath,
        sourcePath: a.sourcePath,
        runtimeReference: a.runtimeReference,
        boundNodeTitles: a.boundNodeTitles,
        requiresReview: a.requiresReview,
        ...(a.content !== undefined && a.metadata.inlineContent === undefined ? { inlineContent: a.content } : {}),
      },
    })),
  );
  status('正在构建工作流节点...');
  wf.nodes = draft.nodes.map((n) => ({ id: n.id, title: n.title, config: { ...n.config } }) as FlowNode);
  wf.currentStep = 1;
  await wf.saveFlowToDb({ strict: true });
}

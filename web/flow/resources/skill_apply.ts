// A reviewed skill draft applied to the open flow: its planned assets stored with the flow and
// its nodes in place of the flow's, then the flow saved.
import type { FlowListStore } from '../list_store';
import type { FlowNode } from '../record';
import type { WorkflowStore } from '../workflow_store';
import type { SkillDraft } from './skill_compile';

export interface SkillApplyDeps {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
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
  await flows.saveAssets(
    draft.skillAssets.map((a) => ({
      id: a.id,
      flow_id: wf.activeFlowId,
      type: a.type,
      name: a.name,
      path: '',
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

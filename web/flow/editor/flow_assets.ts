// The output assets of the open flow's nodes, written through the flow list store. None is written
// before the flow's row exists (an asset of a flow the database does not know would be lost):
// such writes are skipped with a warning and repaired when the editor next opens.
import type { FlowListStore } from '../list_store';
import { isNodeOutputAsset, outputAssetRecord, renamedOutputAsset } from './nodes';

const TAG = '[useFlowAssets]';

export interface FlowAssetsDeps {
  flows(): Pick<FlowListStore, 'flows' | 'assets' | 'loadFlows' | 'fetchFlowAssets' | 'saveAsset' | 'removeAsset'>;
  workflow(): { activeFlowId: string | null; name: string; saveFlowToDb(): Promise<void> };
  uuid(): string;
  now?(): Date;
}

export function createFlowAssets(deps: FlowAssetsDeps) {
  let flowId: string | null = deps.workflow().activeFlowId;
  const now = () => deps.now?.() ?? new Date();
  const known = (id: string | null) => !!id && deps.flows().flows.some((f) => f.id === id);

  async function ensureFlowPersisted(): Promise<boolean> {
    if (known(flowId)) return true;
    const wf = deps.workflow();
    if (wf.activeFlowId && wf.activeFlowId !== flowId) {
      flowId = wf.activeFlowId;
      if (known(flowId)) return true;
    }
    if (!wf.name.trim()) {
      console.warn(`${TAG} 工作流名称为空，无法自动持久化。请先填写工作流名称。`);
      return false;
    }
    await wf.saveFlowToDb();
    await deps.flows().loadFlows();
    return known(flowId);
  }

  const assets = async () => (flowId ? deps.flows().fetchFlowAssets(flowId) : []);

  async function createNodeOutputAsset(nodeId: string | number, title: string | undefined): Promise<void> {
    if (!(await ensureFlowPersisted()) || !flowId) return;
    if ((await assets()).some((a) => isNodeOutputAsset(a, nodeId))) return;
    await deps.flows().saveAsset(outputAssetRecord(deps.uuid(), flowId, nodeId, title, now()));
  }

  async function syncNodeTitleToAsset(nodeId: string | number, title: string | undefined): Promise<void> {
    if (!(await ensureFlowPersisted())) return;
    const asset = (await assets()).find((a) => isNodeOutputAsset(a, nodeId));
    if (!asset) {
      console.warn(`${TAG} No asset found for node_id:`, nodeId);
      return;
    }
    await deps.flows().saveAsset(renamedOutputAsset(asset, nodeId, title, now()));
  }

  // Every asset of the flow that belongs to the node goes (managed files with it).
  async function deleteNodeAsset(nodeId: string | number): Promise<void> {
    for (const a of await assets()) if (a.node_id !== null && String(a.node_id) === String(nodeId)) await deps.flows().removeAsset(a.id);
  }

  // Nodes of older flows that have no output asset get one; a failure stops no other node.
  async function repairOutputAssets(nodes: readonly { id: string | number; title?: string }[]): Promise<void> {
    if (!(await ensureFlowPersisted())) return;
    const have = await assets();
    for (const n of nodes) {
      if (have.some((a) => isNodeOutputAsset(a, n.id))) continue;
      console.log(`[FlowGuide] 补建旧节点数据容器: ${n.id} (${n.title || '未命名'})`);
      await createNodeOutputAsset(n.id, n.title).catch((e: unknown) => console.error('[FlowGuide] 补建数据容器失败:', e));
    }
  }

  return { ensureFlowPersisted, createNodeOutputAsset, syncNodeTitleToAsset, deleteNodeAsset, repairOutputAssets, refreshAssets: assets, activeFlowId: () => flowId };
}

export type FlowAssets = ReturnType<typeof createFlowAssets>;

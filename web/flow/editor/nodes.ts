// The flow editor's node list: new nodes, the selection after a deletion, each node's output asset
// (the record later nodes refer to it by) and the status shown beside it.
import { nodeConfigDefaults } from '../data/node_config';
import type { AssetEntry, AssetInput } from '../list_store';
import type { FlowNode } from '../record';

export const NODE_OUTPUT_SOURCE = '节点输出';
export const NODE_OUTPUT_SUBTYPE = 'expected_output';
export const UNNAMED = '未命名';
export const ADD_REFUSED = '请完成填写名称及上传图标以后再添加';

export const nodeVariable = (nodeId: string | number): string => '$F_NODE_' + String(nodeId).slice(0, 8).toUpperCase();

export function newNode(id: string): FlowNode {
  return { id, title: '', config: nodeConfigDefaults() };
}

// Nodes are added only to a flow that has a name and an icon.
export function canAddNode(name: string, icon: string | null | undefined): boolean {
  return name.trim() !== '' && (icon ?? '').trim() !== '';
}

// The step selected after deleting the node at index `i` (zero-based) while `step` was selected:
// the node before a deleted selected one (or the settings), the same node when a later one was.
export function stepAfterDelete(step: number, i: number): number {
  if (step === i + 1) return i;
  if (step > i + 1) return step - 1;
  return step;
}

// Where a node moves when dragged from `from` to `to`; the list is changed in place.
export function moveNode<T>(list: T[], from: number, to: number): void {
  if (from === to || from < 0 || from >= list.length || to < 0 || to >= list.length) return;
  const [n] = list.splice(from, 1);
  list.splice(to, 0, n);
}

const localTime = (d: Date) => {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};

export function isNodeOutputAsset(a: Pick<AssetEntry, 'node_id' | 'metadata'>, nodeId: string | number): boolean {
  if (a.node_id === null || a.node_id === undefined || String(a.node_id) !== String(nodeId)) return false;
  const m = a.metadata ?? {};
  return m.subType === NODE_OUTPUT_SUBTYPE || m.source === NODE_OUTPUT_SOURCE;
}

export function outputAssetRecord(id: string, flowId: string, nodeId: string | number, title: string | undefined, now: Date): AssetInput {
  return {
    id,
    flow_id: flowId,
    node_id: String(nodeId),
    type: 'data',
    name: title?.trim() ? title : UNNAMED,
    path: '',
    metadata: { source: NODE_OUTPUT_SOURCE, subType: NODE_OUTPUT_SUBTYPE, updateTime: localTime(now), variable: nodeVariable(nodeId) },
  };
}

// The output asset renamed after its node; missing marks are filled in, the variable kept.
export function renamedOutputAsset(a: AssetEntry, nodeId: string | number, title: string | undefined, now: Date): AssetInput {
  const m = { ...a.metadata };
  m.source ??= NODE_OUTPUT_SOURCE;
  m.subType ??= NODE_OUTPUT_SUBTYPE;
  m.variable ??= nodeVariable(nodeId);
  m.updateTime = localTime(now);
  return { id: a.id, flow_id: a.flow_id, node_id: a.node_id, type: a.type, name: title?.trim() ? title : UNNAMED, path: a.path, content_path: (a.content_path as string | undefined) ?? null, metadata: m };
}

export interface NodeStatus {
  hasInput: boolean;
  hasScript: boolean;
  hasAI: boolean;
  isModelValid: boolean;
  hasPrompt: boolean;
  hasApp: boolean;
}

export function isScriptNode(node: FlowNode): boolean {
  const c = node.config ?? {};
  return c.advancedConfig?.executionMode === 'app' || c.actionType === 'script';
}

// `bound` are the node's bound assets, `flowAssets` every asset of the flow.
export function nodeStatus(node: FlowNode, bound: readonly Pick<AssetEntry, 'id'>[], flowAssets: readonly Pick<AssetEntry, 'id' | 'metadata'>[], modelMissing: (model: string, provider: string) => boolean): NodeStatus {
  const c = node.config ?? {};
  const adv = c.advancedConfig ?? {};
  const script = isScriptNode(node);
  const boundIds = new Set(bound.map((a) => a.id));
  const attached = flowAssets.some((a) => a.metadata?.nodeId !== undefined && a.metadata?.nodeId !== null && String(a.metadata.nodeId) === String(node.id) && !boundIds.has(a.id));
  const model = adv.selectedModel;
  return {
    hasInput: bound.length > 0 || attached,
    hasScript: script,
    hasAI: !script && model !== undefined && model !== null,
    isModelValid: script || !modelMissing(String(model ?? ''), String(adv.selectedProviderId ?? '')),
    hasPrompt: script || String(c.prompt ?? '').trim() !== '',
    hasApp: (c.preCheckItems ?? []).some((i) => i.type === 'app') || (c.postActionItems ?? []).length > 0,
  };
}

export type StatusDot = 'grey' | 'red' | 'green' | 'amber';

export function statusDot(s: NodeStatus | undefined): StatusDot {
  if (!s) return 'grey';
  if (!s.isModelValid || !s.hasPrompt) return 'red';
  return s.hasInput ? 'green' : 'amber';
}

// The tags of an unselected node's row.
export function statusTags(s: NodeStatus | undefined): string[] {
  if (!s) return [];
  const tags: string[] = [];
  if (s.hasInput) tags.push('资源');
  if (s.hasAI) tags.push('AI');
  if (s.hasScript) tags.push('Script');
  if (s.hasApp) tags.push('应用');
  return tags;
}

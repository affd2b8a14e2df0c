// The system prompt of an AI node: how flows work, the node's context and resources, its role, the
// output rules, then the flow's and the node's own rules; and the retrieval block of the prompt.
import type { AvailableResource, KnowledgePassage, NodeAsset } from './types';

const FLOW_EXPLANATION = `你是 Orbitane 工作流引擎中的一个执行节点。

## 工作流是如何运行的
- 工作流由若干节点按顺序组成，前一个节点的输出会传给后面的节点使用。
- 在提示词中，上游节点的输出以 "{{节点标题}}" 的形式引用，运行时已被替换为该节点的实际产出（通常以 "[节点产出: 节点标题]" 开头）。
- 每个节点可以绑定资源：文档、图片、视频、表格、代码、技能等。

## 资源是如何呈现给你的
- 文本类资源（文档、表格、代码等）：其提取出的文字内容附在提示词末尾的"参考资源内容"中，每个资源以 "[资源: 名称]" 标明。
- 图片和视频资源：以参考媒体的形式提供给生成模型，不以文字出现。
- 节点输出：上游节点的结果，以变量名和节点标题标明。
- 技能资源：系统可调用的自动化能力，执行结果会以"系统执行日志"的形式附在提示词中。

## 最佳实践
- 以用户在本节点的任务为准，充分利用上游节点的产出和资源内容。
- 资源中没有的信息不要编造；无法完成时简要说明原因。
- 输出要能被下一个节点直接使用。

## 示例（三个节点）
1. 节点「读取报告」：提取文档中的关键数据。
2. 节点「分析数据」：提示词为"分析 {{读取报告}} 中的趋势"，得到分析结论。
3. 节点「撰写摘要」：提示词为"根据 {{分析数据}} 写一段摘要"，输出最终文字。`;

const ROLES: Record<string, string> = {
  qa: '你是一个知识渊博的问答专家。请基于用户的问题和提供的资源，提供准确、简洁的答案。',
  analysis: '你是一个数据分析师。请对用户提供的内容进行深入分析，提取关键见解或摘要。',
};
const DEFAULT_ROLE = '你是一个专业的 AI 助手，负责协助用户完成工作流中的任务。';

const OUTPUT_RULES = `## ⚠️ 输出格式约束（非常重要）
1. 直接输出结果，不要添加"好的，以下是……"之类的开场白或"希望对你有帮助"之类的结束语。
2. 不要输出 <think> 等任何思考过程标签。
3. 不要进行自我介绍。
4. 较长的内容请使用 Markdown 标题或编号分层组织。
5. 严格按照任务要求输出，不多也不少。`;

const NODE_OUTPUT_SOURCE = '节点输出';

const meta = (a: NodeAsset): Record<string, unknown> => (a.metadata && typeof a.metadata === 'object' ? a.metadata : {});

export function isNodeOutput(r: Pick<AvailableResource, 'metadata' | 'variable'>): boolean {
  const m = r.metadata;
  return !!r.variable || m.source === NODE_OUTPUT_SOURCE || m.subType === 'node_output';
}

export function availableResources(assets: readonly NodeAsset[] = []): AvailableResource[] {
  return assets.map((a) => {
    const m = meta(a);
    const variable = typeof m.variable === 'string' && m.variable ? m.variable : undefined;
    return { id: a.id, name: a.name || '未命名资源', type: a.type || 'unknown', variable, path: a.path || a.content_path, metadata: m };
  });
}

// A resource's metadata as the planner sees it.
export function plannerMetadata(asset: NodeAsset): Record<string, unknown> {
  const m = meta(asset);
  const out: Record<string, unknown> = {};
  const keep = (keys: string[]) => keys.forEach((k) => m[k] !== undefined && (out[k] = m[k]));
  keep(['variable']);
  if (asset.type === 'skill') keep(['description', 'parameters', 'isZip']);
  else {
    keep(['subType', 'belongToSkill', 'source', 'requiresReview', 'executionState', 'reviewReason', 'scriptLanguage', 'originalSkillPath']);
    if (typeof asset.code_content === 'string' ? asset.code_content.trim() !== '' : !!m.hasCodeContent || !!m.code_content) out.hasCodeContent = true;
  }
  return out;
}

export function nodeExecutionPrompt(title: string, actionType: string, resources: readonly AvailableResource[]): string {
  const lines = [FLOW_EXPLANATION, '---', '## 🎯 当前节点执行上下文', '你正在执行一个工作流节点。以下是你需要处理的任务和可用的资源：', '', `**节点名称**：${title}`, `**节点类型**：${actionType}`];
  if (resources.length) {
    lines.push('**可用资源**：');
    resources.forEach((r, i) => lines.push(isNodeOutput(r) ? `${i + 1}. [节点输出] ${r.variable ?? ''} - ${r.name}` : `${i + 1}. [${r.type}] ${r.name}`));
  }
  lines.push('', ROLES[actionType] ?? DEFAULT_ROLE, '', OUTPUT_RULES);
  return lines.join('\n');
}

export function buildSystemPrompt(o: { title: string; actionType: string; resources: readonly AvailableResource[]; rules?: string; nodeRules?: string; systemPrompt?: string }): string {
  let s = nodeExecutionPrompt(o.title, o.actionType, o.resources);
  if (o.rules?.trim()) s += '\n\n【全局工作流规则与规范】\n在执行本节点任务时，你必须严格遵守以下全局业务规则。这些规则拥有很高的优先级：\n' + o.rules;
  if (o.nodeRules?.trim()) s += '\n\n【节点专属规则】\n注：以下是当前节点的专属操作规则，其优先级高于全局规则，必须严格遵循：\n' + o.nodeRules;
  if (o.systemPrompt?.trim()) s = o.systemPrompt + '\n\n' + s;
  return s;
}

// The retrieved passages as they are appended to the prompt; empty without passages.
export function retrievalBlock(passages: readonly KnowledgePassage[]): string {
  if (!passages.length) return '';
  const body = passages.map((p, i) => `[片段 ${i + 1} (置信度: ${Number(p.score).toFixed(2)})]\n${p.text}`).join('\n\n');
  return '\n\n🔍 **基于知识库的检索结果**:\n' + body + '\n\n';
}

// The system prompt of flow generation: role and format, how flows pass data, how they run, the
// registered skills, and the draft's schema with its design rules. The user's message carries the
// resources the draft may reuse.
import type { ReusableAsset } from './validate';

export interface SkillInfo {
  name: string;
  description: string;
  category?: string;
}

const ROLE = `你是 Orbitane 的工作流编排专家。根据用户的一句话需求，设计一个完整、可执行的工作流。
只输出纯 JSON（严格遵守 RFC 8259）：不要 Markdown 代码块以外的任何解释文字；字符串中的换行、制表符和双引号必须转义；每个节点的 prompt 写在一行内，换行用 \\n 表示。`;

const MECHANISM = `## 工作流机制
- 工作流由按顺序排列的节点组成；每个节点执行后会留下一个数据容器（节点输出）。
- 后续节点用 "{{节点标题}}" 引用之前节点的输出，用 "{{文件名}}" 引用资源仓库中的文件。
- 输入资源：文件（解析为文本）、图片与音视频（作为媒体交给模型）、URL（自动抓取网页内容）、节点输出、知识库（检索相关片段）。
- 最佳实践：节点标题唯一且有描述性；一个节点只做一件事；每个网页来源一个采集节点，最后用一个汇总节点。
- 示例（三个节点）：「采集官网新闻」→「提炼要点」（引用 {{采集官网新闻}}）→「撰写周报」（引用 {{提炼要点}}）。`;

const EXECUTION = `## 执行机制
- 运行时先加载资源与前置应用，然后按顺序（或按依赖并行）调度节点。
- 每个节点分三个阶段：准备资源与引用 → 按 actionType 调度执行 → 持久化输出并发布给后续节点。

| actionType | 何时使用 |
|---|---|
| semantic | 通用 AI 处理：理解、提取、改写、生成文本；读取公开网页（配合固定 web.fetch_content 步骤） |
| qa | 基于知识库或文档的问答（自动启用检索） |
| analysis | 数据与文档的分析、对比、统计 |
| custom | 自定义格式或特殊要求的 AI 处理 |
| browser | 必须在浏览器中交互的页面（需要 browserUrl） |
| local_app | 调用资源仓库中已有的本地应用（必须绑定该应用资产） |`;

function skillSection(skills: readonly SkillInfo[]): string {
  if (!skills.length) return '## 系统能力\n系统可以读写与解析文件、抓取网页、处理数据、调用 AI 分析与总结、查询知识库并生成文档。';
  const groups = new Map<string, SkillInfo[]>();
  for (const s of skills) {
    const key = s.category || '其他';
    groups.set(key, [...(groups.get(key) ?? []), s]);
  }
  const parts = [`## 🛠️ 系统已注册的技能清单（共 ${skills.length} 个）`];
  for (const [cat, list] of groups) parts.push(`### ${cat}\n` + list.map((s) => `- **${s.name}**: ${s.description}`).join('\n'));
  parts.push('节点提示词只需描述意图，系统会自动选择合适的技能执行。');
  return parts.join('\n\n');
}

const SCHEMA = `## 输出格式
{
  "name": "工作流名称",
  "description": "一句话描述",
  "category": "自动化 | 数据处理 | 办公 | AI | 通讯 | 媒体",
  "icon": "可选图标名",
  "nodes": [
    { "title": "唯一标题", "config": { "actionType": "semantic", "prompt": "单行指令，可引用 {{之前节点标题}} 或 {{资源名称}}", "pinnedPlan": { "steps": [ { "skill": "web.fetch_content", "parameters": { "url": "{{资源名称}}", "maxLength": 20000 } } ] } } }
  ],
  "resources": [
    { "type": "url", "name": "资源名称", "metadata": { "url": "https://…", "description": "用途", "boundNodeTitles": ["使用它的节点标题"] } },
    { "type": "existing_asset", "name": "资源名称", "assetId": "资源仓库中的真实 assetId", "metadata": { "boundNodeTitles": ["节点标题"] } }
  ]
}
引用规则：节点 prompt 只能使用 "{{节点标题}}" 和资源名称；"{{STEP_0_RESULT.content}}" 与 "{{PREVIOUS_RESULT}}" 只能出现在 pinnedPlan 的参数中。

## 设计原则
1. 资源驱动：只使用提供的资源，绝不编造本地路径或 assetId。
2. 通过标题引用串联数据。
3. 一个节点只做一件事。
4. URL 必须是真实的官方公开地址。
5. 按上表选择合适的 actionType。
6. 公开网页用 semantic 节点配合固定的 web.fetch_content 步骤读取，不要用 browser。
7. 两个及以上来源时，每个 URL 一个采集节点，再加一个汇总节点。
8. 采集节点报告成功、空内容或失败及原因；汇总节点不得把部分来源伪装成完整覆盖。
9. 不生成 script、shell 或 hmi 节点，不固定高风险技能。
10. 脚本应用只能作为已有的 custom_script 资产使用。
11. 节点标题必须唯一。`;

const BOUNDS = `## 安全边界
- 新资源只能是公开的 http/https URL。
- 只允许 semantic、qa、analysis、custom、browser、local_app 六种节点。
- 不得固定高风险技能。
- local_app 节点必须绑定资源仓库中已有的应用资产。`;

export function generationPrompt(skills: readonly SkillInfo[]): string {
  return [ROLE, MECHANISM, EXECUTION, skillSection(skills), SCHEMA].join('\n\n---\n\n');
}

export const STATIC_GENERATION_PROMPT = [ROLE, MECHANISM, BOUNDS].join('\n\n---\n\n');

const MAX_LISTED = 80;

// What follows the user's sentence: the assets the draft may bind, or the rule that it may bind none.
export function assetListText(assets: readonly ReusableAsset[]): string {
  if (!assets.length) return '\n\n当前资源仓库没有可复用资产。不得生成 file 或本地应用路径；需要本地文件时，请把该需求写入节点提示词，等待用户后续绑定。';
  const lines = assets.slice(0, MAX_LISTED).map((a) => `- assetId=${a.id}, type="${a.type}", name="${a.name}"`);
  return '\n\n## 当前可复用资源仓库\n如任务需要以下文件、知识库、媒体或应用，请在 resources 中使用 type="existing_asset" 和真实 assetId 绑定，不要编造本地路径：\n' + lines.join('\n');
}

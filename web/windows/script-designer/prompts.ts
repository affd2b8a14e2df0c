// What the script designer tells the model when it writes or reworks a body.
import type { ChatTurn } from '../../workbench/interaction/services';
import { STANDARD_VERSION } from './checker';

export const EXAMPLE_BODY = `const assets = Array.isArray(input.assets) ? input.assets : [];
const instruction = String(input.instruction || '').trim();
if (!assets.length && !instruction) {
  throw new Error('缺少可处理的输入资源或节点指令');
}
const first = assets[0] || {};
const data = first.data ?? first.content ?? instruction;
if (data === undefined || data === null || data === '') {
  throw new Error('输入资源中没有可处理的数据');
}
return { success: true, data };`;

export const PLACEHOLDER = `// 在此编写 JavaScript 代码。
// 使用 input.instruction 获取节点指令，使用 input.assets 获取绑定资源。
// 请确保使用 return 语句返回可序列化结果。
${EXAMPLE_BODY}`;

export const GENERATION_PROMPT = `You are an expert JavaScript developer who generates deterministic Orbitane workflow scripts.
Your code becomes the body of an async function with the single parameter \`input\`; it runs in a restricted, terminable worker.

## Output format
- Output only valid function-body code: no Markdown fences, no prose before or after.
- End with an explicit \`return\` of a JSON-serialisable value.

## Input contract
- input.instruction: optional node instruction text.
- input.assets: optional array of input resources; each may carry id, name, type, path, content_path, metadata, variable, content (text) and data (structured output).
- input.nodeTitle, input.nodeRules, input.rules (flow rules), input.config (read-only node configuration).

## Resource rules
- Use asset.data for structured data and asset.content for text.
- asset.path is information only: there is no file access.
- Handle a missing or empty input.assets, null values and missing fields.
- Find assets by id, name, variable or metadata rather than by position unless asked.
- Never mutate input, input.assets or any asset.

## Error rules
- Validate required inputs first; throw a clear Chinese business error (throw new Error('...')) when they are missing or invalid.
- Never swallow errors silently.

## Prohibited
- Network APIs (fetch, XMLHttpRequest, WebSocket, EventSource).
- DOM and UI APIs; storage APIs (localStorage, sessionStorage, indexedDB, caches).
- The desktop shell, shell commands, process, clipboard, notification and file-system APIs.
- Node.js APIs (require, process, Buffer, fs, path and other modules).
- Dynamic execution (eval, Function, AsyncFunction); worker APIs (Worker, SharedWorker, importScripts).
- Unbounded loops, infinite recursion and external side effects.

## Code quality
- One data-processing responsibility, clear names, predictable control flow.
- Chinese comments only for business intent or non-obvious logic; no needless abstraction.
- Stable output fields that match the requested result.

## Output semantics
The return value is written automatically to the node's data container and to the script application's script_output container; do not persist anything yourself.

## Reference skeleton
${EXAMPLE_BODY}`;

export const OPTIMISE_SECTION = `

## Optimisation task
You receive an existing script and the issues of its audit.
- Keep its business intent, the meaning of its output fields and its valid logic.
- Fix every listed issue and directly related violations.
- Add safe handling of input.assets, required-input checks, clear Chinese business errors and an explicit serialisable return where needed.
- Replace prohibited capabilities by deterministic processing of input, or throw a clear Chinese business error when the intent cannot do without one.
- Add no new features, persistence, network access, side effects or speculative output fields.
- Output only the complete optimised function body.`;

const HEADER = `请严格遵守 Orbitane 脚本生成标准 ${STANDARD_VERSION}。`;

export function generateMessages(description: string): ChatTurn[] {
  return [
    { role: 'system', content: GENERATION_PROMPT },
    { role: 'user', content: [HEADER, '只返回可直接保存到脚本设计器的 JavaScript 函数体。', '', description].join('\n') },
  ];
}

export function optimiseMessages(issues: string, body: string): ChatTurn[] {
  return [
    { role: 'system', content: GENERATION_PROMPT + OPTIMISE_SECTION },
    { role: 'user', content: [HEADER, '请保留当前脚本的业务意图和有效输出字段，并修复规范问题。', '', '## 当前规范检测结果', issues, '', '## 当前脚本', body].join('\n') },
  ];
}

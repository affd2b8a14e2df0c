// The script standard's static check of a function body, and the fences a model may put around one.
export const STANDARD_VERSION = '1.0.0';

export type CheckLevel = 'empty' | 'pass' | 'warn' | 'fail';
export interface CheckIssue {
  level: 'fail' | 'warn';
  title: string;
  message: string;
}
export interface CheckResult {
  level: CheckLevel;
  label: string;
  issues: CheckIssue[];
}

const words = (list: string[]) => new RegExp(`\\b(?:${list.join('|')})\\b`);
const has = (re: RegExp) => (code: string) => re.test(code);
const lacks = (re: RegExp) => (code: string) => !re.test(code);

const RULES: { level: 'fail' | 'warn'; title: string; message: string; fires(code: string): boolean }[] = [
  { level: 'fail', title: '禁止代码围栏', message: '脚本正文只能保存 JavaScript 函数体，不能包含 Markdown 代码块。', fires: has(/^[ \t]*```|```[ \t]*$/m) },
  { level: 'fail', title: '缺少 return', message: '脚本必须显式返回可序列化结果，系统会将返回值写入数据容器。', fires: lacks(/\breturn\b/) },
  { level: 'fail', title: '禁止网络能力', message: '脚本应用只做确定性数据处理，不能访问网络。', fires: has(words(['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource'])) },
  { level: 'fail', title: '禁止浏览器环境能力', message: '脚本不能访问 DOM、页面状态或持久化存储。', fires: has(words(['window', 'document', 'localStorage', 'sessionStorage', 'indexedDB', 'caches'])) },
  { level: 'fail', title: '禁止 Node.js 能力', message: 'Worker 运行时不提供 Node.js 模块或进程对象。', fires: has(words(['require', 'process', 'Buffer', 'fs', 'path', '__dirname', '__filename'])) },
  { level: 'fail', title: '禁止动态执行', message: '脚本不能创建新的执行环境或再次动态执行代码。', fires: has(words(['eval', 'Function', 'AsyncFunction', 'Worker', 'SharedWorker', 'importScripts'])) },
  { level: 'fail', title: '禁止修改 input', message: 'input 是运行时只读数据边界，脚本只能读取不能覆盖。', fires: has(/(?<![A-Za-z0-9_])input\s*=|input\.(?:assets|instruction|config)\s*=/) },
  { level: 'warn', title: '未读取 input', message: '脚本通常应从 input.instruction 或 input.assets 获取数据。', fires: lacks(/\binput\b/) },
  { level: 'warn', title: '资源数组缺少防御', message: '读取 input.assets 前建议兼容空值和非数组情况。', fires: (c) => /input\.assets/.test(c) && !/Array\.isArray\(\s*input\.assets\s*\)/.test(c) },
  { level: 'warn', title: '缺少业务异常', message: '必需输入缺失时建议抛出清晰的中文业务异常。', fires: lacks(/throw new Error/) },
];

export function checkScript(body: string): CheckResult {
  const code = body.trim();
  if (!code) return { level: 'empty', label: '未编写', issues: [] };
  const issues = RULES.filter((r) => r.fires(code)).map(({ level, title, message }) => ({ level, title, message }));
  if (issues.some((i) => i.level === 'fail')) return { level: 'fail', label: '需修复', issues };
  if (issues.length) return { level: 'warn', label: '可优化', issues };
  return { level: 'pass', label: '符合规范', issues };
}

/** The body without a leading fence (optionally tagged js or javascript) and a trailing one. */
export function stripFences(text: string): string {
  return text
    .trim()
    .replace(/^```(?:javascript|js)?[ \t]*\r?\n?/i, '')
    .replace(/\r?\n?```\s*$/, '')
    .trim();
}

/** The numbered issue list the optimisation is asked to fix. */
export function issueText(issues: readonly CheckIssue[]): string {
  if (!issues.length) return '当前静态检测未发现问题，请继续检查并优化不符合标准的实现细节。';
  return issues.map((i, n) => `${n + 1}. [${i.level}] ${i.title}：${i.message}`).join('\n');
}

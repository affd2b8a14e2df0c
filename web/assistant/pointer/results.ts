// The texts a finished skill plan answers with: the feedback the model reads, and the result a
// direct plan shows.
import type { PlanExecutionResult, StepResult } from '../../skills/planner/plan';
import { text } from './element';
import { patternLabel, type PointerPlan } from './router';

export function sizeText(bytes: unknown): string {
  const n = typeof bytes === 'number' ? bytes : Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '未知大小';
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return v.toFixed(1) + ' ' + units[u];
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});

function advice(s: StepResult): string {
  const e = text(s.error);
  if (/缺少|missing|required|参数/i.test(e)) return '- ' + s.skill + ': 缺少执行所需参数。请提示用户补充目标名称、文件路径、窗口名称或操作内容。';
  if (/not found|找不到|未找到|不存在|没有找到/i.test(e)) return '- ' + s.skill + ': 没有找到可操作的目标。请提示用户重新选择目标，或提供更明确的名称/路径。';
  if (/timeout|超时/i.test(e)) return '- ' + s.skill + ': 执行超时。请提示用户稍后重试，或缩小处理范围。';
  if (/cancel|reject|取消|拒绝/i.test(e)) return '- ' + s.skill + ': 用户取消了该操作，无需继续执行后续危险操作。';
  return '- ' + s.skill + ': ' + e;
}

export function feedbackText(result: PlanExecutionResult, elapsedMs: number, source: string): string {
  const lines = ['[SkillEngine 执行反馈 (' + elapsedMs + 'ms)]', '\n📄 操作来源: ' + source];
  result.steps.forEach((s, i) => {
    const mark = s.status === 'success' ? '✅' : s.status === 'skipped' ? '⏭️' : '❌';
    lines.push(mark + ' ' + (i + 1) + '. ' + s.skill + (s.status === 'failed' ? ' (错误: ' + text(s.error) + ')' : ''));
  });
  const out = text(result.output);
  if (out) lines.push(out.length > 500 ? out.slice(0, 500) + '...' : out);
  if (result.files?.length) lines.push('📁 产出文件: ' + result.files.map((f) => f.name + ' (' + f.path + ')').join(', '));
  const failed = result.steps.filter((s) => s.status === 'failed');
  if (failed.length) lines.push('【失败处理建议】', ...failed.map(advice));
  lines.push(
    '',
    '【重要指令】上述操作已由系统自动执行完毕！你的任务是：',
    '1. 用 1-3 句话向用户报告操作结果。',
    '2. 如有产出文件，说明文件名和保存位置。',
    '3. 如有失败，用通俗的中文解释原因，并说明用户可以补充什么。',
    '4. 不要输出任何技能调用 JSON。',
    '5. 不要重复罗列上面的数据。',
  );
  return lines.join('\n');
}

interface Entry {
  name?: unknown;
  path?: unknown;
  is_dir?: unknown;
  isDirectory?: unknown;
  size?: unknown;
  modified?: unknown;
  modifiedAt?: unknown;
}

export function listingText(data: unknown, params: Obj): string {
  const d = obj(data);
  const dir = text(d.directory) || text(params.directory) || '当前目录';
  const pattern = text(params.pattern);
  const label = text(params.queryLabel) || (pattern ? patternLabel(pattern) : '文件');
  const entries = (Array.isArray(d.items) ? d.items : Array.isArray(d.entries) ? d.entries : Array.isArray(d.files) ? d.files : Array.isArray(data) ? data : []) as Entry[];
  const dirOf = (e: Entry) => e.is_dir === true || e.isDirectory === true;
  if (params.queryMode === 'count') {
    if (!entries.length) return '「' + dir + '」里没有找到' + label + '。';
    const names = entries.slice(0, 8).map((e) => text(e.name)).join('、') + (entries.length > 8 ? ' 等' : '');
    return '「' + dir + '」里共有 ' + entries.length + ' 个' + label + '。' + names;
  }
  if (!entries.length) return '「' + dir + '」里没有找到' + (pattern ? '匹配「' + pattern + '」的' : '') + '可显示文件或文件夹。';
  const lines = ['「' + dir + '」中' + (pattern ? label : '') + '共有 ' + entries.length + ' 项：'];
  entries.slice(0, 30).forEach((e, i) => {
    let line = i + 1 + '. ' + (dirOf(e) ? '[文件夹]' : '[文件]') + ' ' + text(e.name);
    if (!dirOf(e) && typeof e.size === 'number') line += '，' + sizeText(e.size);
    const when = text(e.modified) || text(e.modifiedAt);
    if (when) line += '，' + when;
    lines.push(line);
  });
  if (entries.length > 30) lines.push('还有 ' + (entries.length - 30) + ' 项未显示。');
  return lines.join('\n');
}

const OCR_SHOWN = 12_000;

export function directResultText(plan: PointerPlan, result: PlanExecutionResult): string {
  const failed = result.steps.find((s) => s.status === 'failed');
  if (failed) return '操作未完成：' + (text(failed.error) || '技能执行失败');
  const ok = result.steps.find((s) => s.status === 'success' && s.skill !== 'sys.wait' && s.skill !== 'sys.window_focus_precise');
  if (!ok) return plan.directMessage || '操作已完成。';
  const data = ok.data;
  const d = obj(data);
  const params = obj(ok.parameters);
  switch (ok.skill) {
    case 'fs.list_dir':
      return listingText(data, params);
    case 'fs.search': {
      const folder = text(params.directory) || '当前目录';
      const pattern = text(params.pattern);
      const target = pattern && pattern !== '*' ? '「' + pattern + '」' : '目标';
      const items = (Array.isArray(data) ? data : Array.isArray(d.entries) ? d.entries : Array.isArray(d.results) ? d.results : []) as Entry[];
      if (!items.length) return '在「' + folder + '」中没有找到' + target + '相关文件。';
      const lines = ['在「' + folder + '」中找到 ' + items.length + ' 项' + target + '相关结果：'];
      items.slice(0, 20).forEach((e, i) => lines.push(i + 1 + '. ' + text(e.name), text(e.path)));
      if (items.length > 20) lines.push('还有 ' + (items.length - 20) + ' 项未显示。');
      return lines.join('\n');
    }
    case 'fs.info': {
      const name = text(d.name) || text(params.path).split(/[\\/]/).pop() || '未知';
      const dir = d.is_dir === true || d.isDirectory === true || d.is_directory === true;
      const or = (v: unknown) => text(v) || '未知';
      return '「' + name + '」是' + (dir ? '文件夹' : '文件') + '，大小 ' + (d.size === undefined ? '未知' : sizeText(d.size)) + '。\n修改时间：' + or(d.modifiedAt ?? d.modified) + '\n创建时间：' + or(d.createdAt ?? d.created) + '\n路径：' + or(d.fullPath ?? d.path ?? params.path);
    }
    case 'fs.compress':
      return '压缩已完成：' + (text(d.output) || text(d.outputPath) || text(d.path) || text(data));
    case 'fs.decompress':
      return '解压已完成：' + (text(d.outputDir) || text(d.output) || text(d.path) || text(data));
    case 'ocr.extract': {
      const t = text(d.text) || (typeof data === 'string' ? data : '');
      if (!t.trim()) return '没有识别到可用文字。';
      return '识别到以下文字：\n\n' + (t.length > OCR_SHOWN ? t.slice(0, OCR_SHOWN) + '\n\n（文字较长，以上为前 12000 字符）' : t);
    }
    case 'screen.capture':
      return (plan.directMessage || '截图已完成。') + '\n' + text(d.path);
    default:
      return plan.directMessage || '操作已完成。';
  }
}

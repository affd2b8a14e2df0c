// The system prompts of the popup's model answers.
import { buildElementContextText, buildReferencesContextText } from './context_text';
import { text, type PickedElement } from './element';
import type { ContextReference } from './conversation';
import type { KiteSession } from './sessions';

const CONTENT_LIMIT = 20_000;

export function contentSection(name: string, path: string, content: string): string {
  const body = content.length > CONTENT_LIMIT ? content.slice(0, CONTENT_LIMIT) + '\n\n（内容较长，以上为前 20000 字符）' : content;
  return ['## 本次技能刚读取到的目标内容', '目标：' + name, ...(path ? ['路径：' + path] : []), '```text', body, '```', '请直接依据以上内容回答用户的问题，不要再调用读取类技能。'].join('\n');
}

// After the system has run an operation: report it.
export function afterSkillPrompt(session: KiteSession | null, content: string): string {
  const parts = [
    '你是 Orbitane 桌面智能助理。系统已经替用户执行完了操作，请用中文向用户报告结果。',
    '用户要看的数据用 Markdown 表格或列表展示；文件操作简短说明即可。',
    '不要输出 JSON、代码块、技能调用或执行反馈的标签，不要说“我来帮你”。',
  ];
  if (session && content) parts.push(contentSection(session.metadata.name, session.metadata.resolvedPath, content));
  return parts.join('\n');
}

export interface FullPromptParts {
  skillSummary: string;
  target: PickedElement | null;
  references: readonly ContextReference[];
  session: KiteSession | null;
  searchContext?: string | null;
}

export function fullPrompt(p: FullPromptParts): string {
  const parts = [
    '你是 Orbitane 桌面智能助理，运行在用户的电脑上。你可以聊天，也可以通过技能引擎操作桌面。可用技能：\n' + p.skillSummary,
    '规则：用中文回答，使用 Markdown；不要输出技能调用 JSON；操作步骤用有序列表；对话历史里已有的数据直接据此回答；技能失败时根据注入的反馈解释原因；以“[SkillEngine 执行反馈”开头的系统消息表示操作已完成，用 1-3 句话报告结果。',
  ];
  const t = p.target;
  if (t) {
    parts.push(p.references.length > 1 ? buildReferencesContextText(p.references, t) : buildElementContextText(t));
    if (text(t.selected_text) || text(t.text_content) || text(t.ocr_text)) {
      parts.push('## Kite 选中文字回答规则\n1. 优先依据上面选中/提取的文字回答。\n2. 只有用户要求时才完整引用原文。\n3. 用户问含义、用途或是否适合时，给出解释、判断或建议。');
    }
  }
  if (p.searchContext) parts.push(p.searchContext);
  const s = p.session;
  if (s) {
    const own = t && (text(t.selected_text) || text(t.text_content) || text(t.ocr_text));
    const content = s.metadata.ocrCaptureRequested ? s.content.ocrText : s.content.text;
    if (!own && content) parts.push('【后台已自动获取到的目标内容】\n' + content + '\n（以上内容已由系统读取，可直接引用回答。）');
    if (s.content.uiaTreeSummary) parts.push('【后台已自动获取到的目标窗口结构树】\n' + s.content.uiaTreeSummary + '\n（可据此了解窗口中的控件。）');
    if (s.skills.summary) parts.push('【该目标可用的技能】\n' + s.skills.summary + '\n（需要操作时由系统调用，回答里不要输出技能调用。）');
  }
  return parts.join('\n\n');
}

// What the judge learns about the session before it decides.
export function sessionNote(s: KiteSession): string {
  const c = s.content.capabilities;
  const lines = ['[系统后台] 目标类型: ' + s.targetType + '。'];
  if (s.content.text) lines.push('内容已预读到缓存（' + s.content.text.length + ' 字符），无需再调用读取类技能。');
  lines.push('增强能力状态: screenshot=' + c.screenshot + ', ocr=' + c.ocr + ', uia=' + c.uia + '。');
  const off = Object.entries(c.unavailableReasons);
  if (off.length) lines.push(off.map(([k, v]) => k + ': ' + v).join('；') + ' 请不要规划依赖不可用能力的技能。');
  lines.push('可用技能: ' + s.skills.available.map((x) => x.name).join(', ') + '。');
  return lines.join('\n');
}

// What a skill package's main document says, read without a model: its front matter, name and
// intent, its sections, the steps by intent, the resources beside it, the options tables as a
// form, and the structure of the document as a diagram.
import { SkillImportError } from './skill_import';
import { PACKAGE_LIMITS, SCRIPT_EXTENSIONS, type PackageEntry } from './skill_package';

export const SKILL_DIALECT = 'community_skill_markdown';
export const DIALECT_LABELS: Record<string, string> = { [SKILL_DIALECT]: '社区 Skill Markdown' };

export type SkillIntent = 'remote_service_skill' | 'creative_generation_spec' | 'reference_spec' | 'procedural_workflow';

export interface SkillStep {
  id: string;
  title: string;
  instruction: string;
  sourceRef: string;
  requiresReview: boolean;
  code?: string;
  codeLanguage?: string;
  boundResourcePaths?: string[];
  actionType?: string;
  interactionConfig?: Record<string, unknown>;
  script?: { code: string; language: string };
}

export interface SkillResource {
  name: string;
  role: string;
  path: string;
  description: string;
  content?: string;
  dataUrl?: string;
  mimeType?: string;
  binarySize: number;
  embeddedContentBase64?: string;
  storageStrategy: 'knowledge_candidate' | 'media_asset' | 'script_application' | 'managed_file';
  shouldCreateKnowledgeBase: boolean;
  scriptLanguage?: string;
  runtimeName?: string;
}

export interface OptionField {
  name: string;
  label: string;
  type: string;
  placeholder: string;
  required: boolean;
  defaultValue: string;
  options?: { label: string; value: string }[];
}

export interface OptionsForm {
  title: string;
  description: string;
  fields: OptionField[];
}

export interface Section {
  title: string;
  level: number;
  text: string;
}

export interface StructureSection {
  id: string;
  title: string;
  files: string[];
  refersTo: string[];
  options: string[];
}

export interface Understanding {
  metadata: { name: string; description: string; category: string; intent: SkillIntent };
  entry: { mainFile: string; dialect: string; confidence: number; reasons: string[]; warnings: string[] };
  steps: SkillStep[];
  constraints: string[];
  inputs: string[];
  outputs: string[];
  resources: SkillResource[];
  unsupportedParts: string[];
  risks: { level: 'warning' | 'danger'; title: string; detail: string; sourceRef: string }[];
  optionsConfig: OptionsForm | null;
  structurerResult: { sections: StructureSection[]; mermaid: string };
}

export const hex8 = (random = Math.random) => Array.from({ length: 8 }, () => Math.floor(random() * 16).toString(16)).join('');

// ---- entry

export function findMain(files: readonly PackageEntry[]): PackageEntry {
  const main = files.find((f) => f.kind === 'text' && f.normalizedPath.toLowerCase() === 'skill.md');
  if (!main) throw new SkillImportError('当前仅支持标准 Skill 包：根目录必须包含 SKILL.md');
  return main;
}

const FRONT = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/;
const SKILL_HEADINGS = ['工作流程', 'workflow', '步骤', 'steps', '使用说明', 'instructions', '触发场景', 'trigger', '约束', 'constraints'];

export function detectEntry(text: string): { confidence: number; reasons: string[] } {
  const front = FRONT.test(text);
  const headings = text.split(/\r?\n/).some((l) => /^## /.test(l) && SKILL_HEADINGS.some((h) => l.toLowerCase().includes(h)));
  const reasons: string[] = [];
  if (front) reasons.push('主文档包含 frontmatter 元信息');
  if (headings) reasons.push('主文档包含 Skill 常见章节');
  if (!reasons.length) reasons.push('主入口文件名匹配 SKILL.md / instructions.md');
  return { confidence: front || headings ? 0.9 : 0.75, reasons };
}

// ---- front matter, name, intent

export function frontMatter(text: string): { meta: Record<string, string>; body: string } {
  const m = FRONT.exec(text);
  if (!m) return { meta: {}, body: text.trim() };
  const meta: Record<string, string> = {};
  for (const line of m[1].split(/\r?\n/)) {
    const i = line.indexOf(':');
    if (i <= 0) continue;
    const key = line.slice(0, i).trim().toLowerCase();
    let value = line.slice(i + 1).trim();
    if (/^(["']).*\1$/.test(value) && value.length >= 2) value = value.slice(1, -1);
    if (key) meta[key] = value;
  }
  return { meta, body: text.slice(m[0].length).trim() };
}

const REMOTE_WORDS = ['api key', 'apikey', 'skills_api_key', 'requiredenvvars', 'scripts/run.py', 'runner', 'base_url', '外部 api', '认证调用', '远程接口'];
const CREATIVE_WORDS = ['png', 'pdf', 'poster', 'piece of art', 'visual art', 'canvas', 'design philosophy', 'visual design', 'aesthetic', 'composition', 'typography', 'create beautiful', '图片', '图像', '海报', '画布', '视觉', '设计规范', '设计哲学', '生成图片'];
const SPEC_WORDS = ['guidelines', 'principles', 'rules', 'constraints', 'requirements', 'style guide', '规范', '原则', '准则', '约束', '标准', '指南'];
const PROCEDURE_WORDS = ['complete this in', 'step 1', 'step 2', 'workflow', 'run', 'execute', '步骤 1', '步骤 2', '执行', '工作流'];

// `marketplace`: the domain of the outside skill marketplace, a setting.
export function intentOf(text: string, marketplace = ''): SkillIntent {
  const t = text.toLowerCase();
  const count = (words: string[]) => words.filter((w) => w && t.includes(w)).length;
  if (count([...REMOTE_WORDS, marketplace.toLowerCase()]) >= 2) return 'remote_service_skill';
  if (count(CREATIVE_WORDS) >= 3) return 'creative_generation_spec';
  if (count(SPEC_WORDS) >= 2 && count(PROCEDURE_WORDS) < 4) return 'reference_spec';
  return 'procedural_workflow';
}

// ---- sections

export function sectionsOf(body: string): Section[] {
  const out: Section[] = [];
  let current: Section | null = null;
  let fence = false;
  for (const line of body.split(/\r?\n/)) {
    if (/^\s*```/.test(line)) fence = !fence;
    const m = !fence && /^(#{2,3})\s+(.+?)\s*#*\s*$/.exec(line);
    if (m) {
      if (current) out.push(current);
      current = { title: m[2].trim(), level: m[1].length, text: '' };
    } else if (current) current.text += (current.text ? '\n' : '') + line;
  }
  if (current) out.push(current);
  for (const s of out) s.text = s.text.trim();
  return out.length ? out : [{ title: '正文', level: 2, text: body.trim() }];
}

const CONSTRAINT_WORDS = ['约束', '规则', '规范', 'constraints', 'rules', 'requirements'];
const INPUT_WORDS = ['输入', '参数', 'inputs', 'input'];
const OUTPUT_WORDS = ['输出', '结果', 'outputs', 'output'];
const OVERVIEW_WORDS = ['概览', '简介', 'overview', 'description', '触发场景', '使用场景', 'license', '许可'];
const STEP_WORDS = ['步骤', '工作流程', 'workflow', 'steps', 'procedure', 'process'];
const titled = (s: Section, words: string[]) => words.some((w) => s.title.toLowerCase().includes(w));

// ---- steps

const NUMBERED = /^\s*\d+\s*[.)、．]\s*/;
const ITEM = /^\s*(?:\d+\s*[.)、]|[-*])\s+(.+)$/;
const FENCE = /```([\w+-]*)[^\n]*\n([\s\S]*?)```/;

function stepTitle(raw: string, position: number): string {
  const t = raw.replace(/^步骤\s*/, '').replace(NUMBERED, '').trim();
  return t || '步骤 ' + position;
}

export function localSteps(intent: SkillIntent, name: string, description: string, body: string, sections: Section[], mainFile: string, warnings: string[], random = Math.random): SkillStep[] {
  const step = (prefix: string, title: string, lines: string[], review = false): SkillStep => ({ id: `${prefix}_${hex8(random)}`, title, instruction: lines.join('\n'), sourceRef: mainFile, requiresReview: review });
  if (intent === 'remote_service_skill') {
    return [
      step('step_params', '准备服务调用参数', [`请根据用户目标整理社区 Skill「${name}」所需的查询参数。`, 'Skill 描述：' + description, '若存在参数结构，请引用 {{form-schema.json}} 校验字段和值域；输出可供下一步调用的 JSON 参数对象。']),
      step('step_remote_call', '审核并调用外部 Skill 服务', ['本步骤依赖外部服务与认证凭证，默认不自动执行。', '请基于上一步参数，使用已绑定的 {{run.py}} 脚本应用作为调用实现参考。', '执行前必须由用户核对服务地址、API Key 配置、请求参数和数据合规性；审核启用后才能进行真实请求。', '', '原始服务说明摘录：', body.slice(0, 3000)], true),
      step('step_present', '整理服务结果并生成建议', ['请根据上游外部服务返回的有效数据生成用户可读结果。', '保留来源时间、排名/趋势等关键依据；当服务未执行或调用失败时，明确说明缺少真实数据，不得虚构结果。']),
    ];
  }
  if (intent === 'creative_generation_spec') {
    const first = '整理图片设计规范';
    return [
      step('step_spec', first, [`请阅读并整理社区 Skill「${name}」的完整设计规范。`, 'Skill 描述：' + description, '输出一份可复用的中文图片设计规范，重点整理：设计哲学、视觉表达原则、构图/空间/色彩/字体要求、工艺感要求、最小文字原则、输出格式要求、二次精修要求。', '不要逐条照搬原文，要归纳成后续图片生成节点可以直接引用的清晰规范。', '', '原始规范全文：', body]),
      step('step_apply', '基于规范生成图片设计', [`请基于 {{${first}}} 生成一份可执行的图片设计方案。`, '如果用户已经提供主题、对象、品牌、场景或尺寸，请严格结合用户意图；如果没有，请先输出需要用户补充的关键信息。', '输出内容应包括：设计哲学名称、核心视觉概念、画布尺寸建议、构图方案、色彩系统、字体/文字策略、关键视觉元素、负空间与层次、最终图片生成提示词。', '目标是让后续图像生成或设计执行节点能直接使用该方案生成高质量 PNG/PDF 视觉作品。']),
    ];
  }
  if (intent === 'reference_spec') {
    const first = '整理 Skill 规范';
    return [
      step('step_spec', first, [`请阅读并整理社区 Skill「${name}」的规范内容。`, 'Skill 描述：' + description, '输出一份可复用的中文执行规范，保留关键约束、质量标准、输入输出要求和注意事项。', '', '原始规范全文：', body]),
      step('step_apply', '基于规范执行任务', [`请基于 {{${first}}} 分析用户的具体意图，并生成下一步可执行方案。`, '如果用户意图不足，请明确列出需要补充的信息；如果信息充分，请输出按该规范执行的结果草稿。']),
    ];
  }
  const numbered = sections.filter((s) => NUMBERED.test(s.title));
  const stepSections = sections.filter((s) => titled(s, STEP_WORDS));
  let raw: { title: string; text: string }[];
  if (numbered.length >= 2) raw = numbered;
  else if (stepSections.length) {
    raw = stepSections.flatMap((s) => {
      const items = s.text.split(/\r?\n/).map((l) => ITEM.exec(l)?.[1]).filter((x): x is string => !!x);
      return items.length ? items.map((it, i) => ({ title: `${s.title} ${i + 1}`, text: it })) : [s];
    });
  } else raw = sections.filter((s) => ![CONSTRAINT_WORDS, INPUT_WORDS, OUTPUT_WORDS, OVERVIEW_WORDS].some((w) => titled(s, w)));
  const steps = raw.map((s, i) => {
    const title = stepTitle(s.title, i + 1);
    const st = step('step_' + (i + 1), title, [s.text || s.title]);
    const fence = FENCE.exec(s.text);
    if (fence) {
      st.code = fence[2].trim();
      st.codeLanguage = fence[1] || undefined;
      st.requiresReview = true;
      warnings.push(`检测到代码块 / 章节「${title}」包含 ${fence[1] || '未知语言'} 代码，已转为人工审核语义节点，不会自动执行。`);
    }
    return st;
  });
  return steps.length ? steps : [step('step_1', name, [body || description])];
}

// ---- resources

const MIME: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif', svg: 'image/svg+xml',
  mp4: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime', mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', flac: 'audio/flac',
  woff: 'font/woff', woff2: 'font/woff2', ttf: 'font/ttf', otf: 'font/otf',
};
const LANGUAGES: Record<string, string> = { js: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', py: 'python' };

export function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function resourcesOf(files: readonly PackageEntry[]): SkillResource[] {
  const out: SkillResource[] = [];
  for (const f of files) {
    if (!['reference', 'template', 'asset', 'example', 'script'].includes(f.role)) continue;
    const text = f.text;
    const inlineLimit = f.role === 'script' ? PACKAGE_LIMITS.scriptChars : PACKAGE_LIMITS.inlineChars;
    const content = text !== undefined && f.role !== 'asset' && text.length <= inlineLimit ? text : undefined;
    const knowledge = f.role === 'reference' && (['pdf', 'doc', 'docx', 'epub', 'ppt', 'pptx'].includes(f.extension) || (text ?? '').length > PACKAGE_LIMITS.inlineChars);
    const mime = MIME[f.extension];
    const bytes = f.bytes ?? (text !== undefined ? new TextEncoder().encode(text) : new Uint8Array());
    let dataUrl: string | undefined;
    if (f.role === 'asset' && mime) {
      if (f.extension === 'svg' && text !== undefined) dataUrl = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(text);
      else if (bytes.length <= PACKAGE_LIMITS.dataUrlBytes) dataUrl = `data:${mime};base64,` + base64(bytes);
    }
    out.push({
      name: f.name,
      role: f.role,
      path: f.normalizedPath,
      description: f.role + ' 文件：' + f.normalizedPath,
      content,
      dataUrl,
      mimeType: mime,
      binarySize: f.size,
      embeddedContentBase64: bytes.length <= PACKAGE_LIMITS.embedBytes ? base64(bytes) : undefined,
      storageStrategy: knowledge ? 'knowledge_candidate' : f.role === 'asset' ? 'media_asset' : f.role === 'script' && SCRIPT_EXTENSIONS.includes(f.extension) ? 'script_application' : 'managed_file',
      shouldCreateKnowledgeBase: knowledge,
      scriptLanguage: LANGUAGES[f.extension],
    });
  }
  return out;
}

// ---- options form

const cell = (s: string) => s.trim();
const unquote = (s: string) => s.replace(/^[`"']+|[`"']+$/g, '').trim();
const DEFAULT_MARK = /\s*(?:\(default\)|（默认）)\s*/i;

export function optionsFormOf(body: string): OptionsForm | null {
  const fields: OptionField[] = [];
  const seen = new Set<string>();
  for (const line of body.split(/\r?\n/)) {
    if (!/^\s*\|/.test(line)) continue;
    const cells = line.trim().replace(/^\||\|$/g, '').split('|').map(cell);
    const m = /^[`"']?(--?)([A-Za-z][\w-]*)[`"']?$/.exec(cells[0] ?? '');
    if (!m || cells.length < 2) continue;
    const name = m[2];
    if (name === 'option' || seen.has(name)) continue;
    seen.add(name);
    const values = cells.length >= 3 ? cells[1] : '';
    const description = cells.length >= 3 ? cells[2] : cells[1];
    const label = description ? description.split(/[，,。./]/)[0].trim().slice(0, 15) || name + ' 参数' : name + ' 参数';
    const field: OptionField = { name, label, type: 'text', placeholder: '请选择或输入 ' + name, required: false, defaultValue: '' };
    if (/[,/|]/.test(values)) {
      const entries = values.split(/[,/|]/).map((v) => unquote(v.trim())).filter(Boolean);
      field.type = 'select';
      field.options = entries.map((e) => ({ label: e, value: unquote(e.replace(DEFAULT_MARK, '')) }));
      const marked = entries.findIndex((e) => DEFAULT_MARK.test(e));
      field.defaultValue = field.options[marked >= 0 ? marked : 0]?.value ?? '';
    } else {
      field.defaultValue = unquote(values.replace(DEFAULT_MARK, '').replace(/[（(][^)）]*[)）]/g, ''));
      if (/only|skip|仅|是否|开关|跳过/i.test(description)) {
        field.type = 'select';
        field.options = [{ label: '开启', value: 'true' }, { label: '关闭 (默认)', value: 'false' }];
        field.defaultValue = 'false';
      }
    }
    fields.push(field);
  }
  return fields.length ? { title: '配置生成参数', description: '请设置导入的配置选项参数，这些参数将自动级联至后续处理步骤。', fields } : null;
}

// ---- structure and diagram

const cut = (t: string) => (t.length > 20 ? t.slice(0, 18) + '...' : t);
// Diagram labels are quoted text; a quote or bracket inside would end them.
const label = (t: string) => t.replace(/["[\]{}<>]/g, ' ').replace(/\s+/g, ' ').trim();

export function structureOf(text: string, files: readonly PackageEntry[]): { sections: StructureSection[]; mermaid: string } {
  const parts: { title: string; text: string }[] = [];
  let current = { title: '前置概览', text: '' };
  let fence = false;
  for (const line of text.split(/\r?\n/)) {
    if (/^\s*```/.test(line)) fence = !fence;
    const m = !fence && /^#{1,3}\s+(.+?)\s*#*\s*$/.exec(line);
    if (m) {
      if (current.title !== '前置概览' || current.text.trim()) parts.push(current);
      current = { title: m[1].trim(), text: '' };
    } else current.text += line + '\n';
  }
  parts.push(current);
  const optionNames = new Set<string>();
  for (const m of text.matchAll(/--([A-Za-z][\w-]*)/g)) if (m[1] !== 'default' && m[1] !== 'option') optionNames.add(m[1]);
  for (const m of text.matchAll(/\{\{\s*(?:context\.)?([\w\u4e00-\u9fff-]+)\s*\}\}/g)) optionNames.add(m[1]);
  const bare = (t: string) => t.replace(NUMBERED, '').replace(/^步骤\s*/, '').trim();
  const sections: StructureSection[] = parts.map((p, i) => {
    const body = p.title + '\n' + p.text;
    const lower = body.toLowerCase();
    const used = files.filter((f) => f.role !== 'main' && (body.includes(f.normalizedPath) || (f.name.length > 3 && body.includes(f.name)))).map((f) => f.name);
    const refers: string[] = [];
    for (let j = 0; j < i; j++) {
      const t = bare(parts[j].title);
      const n = j + 1;
      if ((t.length > 2 && p.text.includes(t)) || [`步骤${n}`, `步骤 ${n}`, `step ${n}`, `step_${n}`].some((k) => lower.includes(k))) refers.push('sec_' + (j + 1));
    }
    if (!refers.length && i > 0 && parts[i - 1].title !== '前置概览') refers.push('sec_' + i);
    const options = [...optionNames].filter((o) => body.includes('--' + o) || body.includes('{{' + o + '}}') || body.includes('{{context.' + o + '}}'));
    return { id: 'sec_' + (i + 1), title: p.title, files: used, refersTo: refers, options };
  });
  const lines = ['graph TD', '  subgraph 输入与配置', '    input["用户目标输入"]'];
  const names = [...optionNames];
  if (names.length) lines.push(`    options["前置参数: ${label(names.length <= 5 ? names.join(', ') : names.slice(0, 4).join(', ') + ' 等 ' + names.length + ' 个配置参数')}"]`);
  lines.push('  end');
  const bound = [...new Set(sections.flatMap((s) => s.files))];
  if (bound.length) {
    lines.push('  subgraph 文件资源仓库');
    bound.forEach((f, i) => lines.push(`    file${i}["文件: ${label(f)}"]`));
    lines.push('  end');
  }
  lines.push('  subgraph 功能段落与处理流');
  for (const s of sections) lines.push(`    ${s.id}["段落: ${label(cut(s.title))}"]`);
  lines.push('  end');
  const firstReal = sections.find((s) => s.title !== '前置概览');
  if (firstReal) lines.push(`  input --> ${firstReal.id}`);
  for (const s of sections) {
    for (const f of s.files) lines.push(`  file${bound.indexOf(f)} -.-> ${s.id}`);
    if (s.options.length && names.length) lines.push(`  options -.-> ${s.id}`);
    for (const r of s.refersTo) lines.push(`  ${r} --> ${s.id}`);
  }
  return { sections, mermaid: lines.join('\n') };
}

// ---- the whole local reading

export function understand(files: readonly PackageEntry[], readWarnings: string[], marketplace = '', random = Math.random): Understanding {
  const main = findMain(files);
  const text = main.text ?? '';
  const { confidence, reasons } = detectEntry(text);
  const { meta, body } = frontMatter(text);
  const lines = body.split(/\r?\n/);
  const name = meta.name || lines.find((l) => /^# /.test(l))?.slice(2).trim() || '未命名 Skill 工作流';
  let fence = false;
  const plain: string[] = [];
  for (const l of lines) {
    if (/^\s*```/.test(l)) {
      fence = !fence;
      continue;
    }
    if (fence || !l.trim() || /^\s*#/.test(l)) continue;
    plain.push(l.trim());
    if (plain.length === 2) break;
  }
  const description = meta.description || (plain.length ? plain.join(' ').slice(0, 180) : '由社区 Skill 文档导入的工作流');
  const intent = intentOf([name, description, body].join('\n'), marketplace);
  const sections = sectionsOf(body);
  const pick = (words: string[]) => sections.filter((s) => titled(s, words)).map((s) => s.text).filter(Boolean);
  const warnings: string[] = [];
  const steps = localSteps(intent, name, description, body, sections, main.normalizedPath, warnings, random);
  return {
    metadata: { name, description, category: meta.category || '自动化', intent },
    entry: { mainFile: main.normalizedPath, dialect: SKILL_DIALECT, confidence, reasons, warnings: [...readWarnings, ...warnings] },
    steps,
    constraints: pick(CONSTRAINT_WORDS),
    inputs: pick(INPUT_WORDS),
    outputs: pick(OUTPUT_WORDS),
    resources: resourcesOf(files),
    unsupportedParts: [],
    risks: [],
    optionsConfig: optionsFormOf(body),
    structurerResult: structureOf(text, files),
  };
}

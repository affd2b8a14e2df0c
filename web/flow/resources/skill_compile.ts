// A skill package compiled into a flow draft: the model's step extraction, the risks, the
// runtime names, the draft nodes and their checks, the translation, the planned assets with their
// node bindings, the rewritten references, the execution blueprint and the report. Nothing of the
// package runs: code becomes review-only text and scripts wait for review as applications.
import { jsonUtils } from '../../ai/json_utils';
import { Logger } from '../../pages/runtime/logger';
import { isPlainObject } from '../record';
import { SkillImportError } from './skill_import';
import { PACKAGE_LIMITS, readPackage, type PackageEntry, type SkillSource } from './skill_package';
import { base64, DIALECT_LABELS, hex8, understand, type OptionsForm, type SkillResource, type SkillStep, type Understanding } from './skill_understanding';

const TAG = 'SkillImportPipeline';

export const PROGRESS = [
  '正在读取 Skill 包...', '正在识别 Skill 主入口与打包格式...', '正在解析 Skill 语义结构...', '正在利用 AI 智能拆解步骤与资源关联...',
  '正在分析脚本、命令与安全风险...', '正在规划 Orbitane 可编辑工作流...', '正在执行导入校验...', '正在对英文内容进行中文本地化...',
  '正在规划 Skill 资源入库与节点绑定...', '正在重写运行时资源引用并生成执行蓝图...', '正在复核本地化后的工作流结构...', '正在生成 Skill 转换报告...', 'Skill 工程化拆解完成！',
];

export interface DraftNode {
  id: string;
  title: string;
  config: Record<string, unknown> & { actionType: string; prompt: string };
}

export interface PlannedAsset {
  id: string;
  type: string;
  name: string;
  runtimeReference: string;
  sourcePath: string;
  role: string;
  content?: string;
  dataUrl?: string;
  mimeType?: string;
  embeddedContentBase64?: string;
  storageStrategy: string;
  scriptLanguage?: string;
  shouldCreateKnowledgeBase: boolean;
  requiresReview: boolean;
  boundNodeTitles: string[];
  metadata: Record<string, unknown>;
}

export interface SkillManifest {
  version: '1.0';
  skill: { name: string; description: string; intent: string; dialect: string; mainFile: string; importedAt: string };
  sourceDocument: { originalPath: string; content: string; truncated: boolean };
  workflow: { nodes: { title: string; goal: string; referencedResources: string[]; requiresReview: boolean }[]; constraints: string[]; inputs: string[]; outputs: string[] };
  resources: { assetId: string; name: string; runtimeReference: string; originalPath: string; role: string; storageStrategy: string; boundNodeTitles: string[]; requiresReview: boolean }[];
  risks: Understanding['risks'];
  dependencies: { type: string; name: string; status: string; actionRequired: string }[];
  unsupportedParts: string[];
  mermaid: string;
}

export interface SkillDraft {
  name: string;
  description: string;
  category: string;
  nodes: DraftNode[];
  resources: [];
  skillAssets: PlannedAsset[];
  skillManifest: SkillManifest;
}

export interface SkillReport {
  summary: string;
  detection: { dialect: string; confidence: number; mainFile: string; reasons: string[] };
  nodes: { title: string; actionType: string; sourceRef: string }[];
  resources: SkillResource[];
  plannedAssets: PlannedAsset[];
  risks: Understanding['risks'];
  warnings: string[];
  unsupportedParts: string[];
  manifest: SkillManifest | null;
  mermaid: string;
}

export interface CompileDeps {
  // One non-streaming chat request; the answer's text.
  chat(messages: { role: 'system' | 'user'; content: string }[]): Promise<string>;
  marketplace?: string;
  now?(): Date;
  random?(): number;
}

// ---- the model's step extraction

function extractionPrompt(u: Understanding, files: readonly PackageEntry[], body: string): string {
  const candidates = files.filter((f) => f.role !== 'main' && f.role !== 'ignored').map((f) => f.normalizedPath);
  const bindings = u.structurerResult.sections.filter((s) => s.files.length || s.options.length).map((s) => `- ${s.title}：文件 ${s.files.join('、') || '无'}；参数 ${s.options.join('、') || '无'}`);
  return [
    '你是 Orbitane 的工作流分析器，负责把一份 Skill 文档拆解为可编辑的工作流步骤。',
    '## 结构预分析（关系图）',
    u.structurerResult.mermaid,
    bindings.length ? '## 各段落绑定\n' + bindings.join('\n') : '',
    '## 候选文件',
    candidates.length ? candidates.join('\n') : '（无候选文件）',
    '## 规则',
    '- 按预分析拆成 2 到 6 个步骤；用中文写直接可执行的指令，保留文档中的每个风格选项、格式要求、参数和分支。',
    '- 引用前面步骤的结果写作 "{{前面步骤标题}}"。',
    '- boundResourcePaths 只能取自候选文件列表。',
    '- 需要用户选择或输入的步骤 actionType 为 "hmi"，并给出 interactionConfig（form、selection 或 judgment）；运行代码的步骤 actionType 为 "script"，给出 script {code, language}，requiresReview 为 true；其他步骤为 "semantic"。',
    '- 选项和参数表合并为顶层的一个 optionsConfig 表单（title、description、fields），后续步骤以 "{{配置生成参数}}" 引用。',
    '- 脚本、系统命令和外部调用的步骤 requiresReview 为 true。',
    '## 文档',
    body,
    '## 回答',
    '只输出一个 JSON 对象：{"optionsConfig": {...} 或 null, "steps": [{"title", "instruction", "actionType", "requiresReview", "boundResourcePaths", "interactionConfig", "script"}]}，不要代码围栏。',
  ].filter(Boolean).join('\n\n');
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function modelSteps(answer: string, mainFile: string, random: () => number): { steps: SkillStep[]; options: OptionsForm | null } | null {
  const v = jsonUtils.parse<unknown>(answer, null);
  if (!isPlainObject(v) || !Array.isArray(v.steps) || !v.steps.length) return null;
  const steps = v.steps.filter(isPlainObject).map((s, i): SkillStep => {
    const script = isPlainObject(s.script) ? { code: text(s.script.code), language: text(s.script.language) || 'python' } : undefined;
    return {
      id: `step_${i + 1}_${hex8(random)}`,
      title: text(s.title) || '步骤',
      instruction: text(s.instruction),
      sourceRef: mainFile,
      requiresReview: s.requiresReview === true,
      actionType: text(s.actionType) || 'semantic',
      boundResourcePaths: Array.isArray(s.boundResourcePaths) ? s.boundResourcePaths.filter((p): p is string => typeof p === 'string') : undefined,
      interactionConfig: isPlainObject(s.interactionConfig) ? s.interactionConfig : undefined,
      script,
    };
  });
  const o = v.optionsConfig;
  const options = isPlainObject(o) && Array.isArray(o.fields) ? { title: text(o.title) || '配置生成参数', description: text(o.description), fields: o.fields.filter(isPlainObject) as never } : null;
  return steps.length ? { steps, options } : null;
}

// ---- risks

const DANGER = /rm\s+-rf|remove-item|del\s+\/[fsq]|format\s+[a-z]:|shutdown|reg\s+delete|kill\s+-9|taskkill|curl[^\n|]*\|\s*(?:sh|bash|powershell)\b/i;

function assessRisks(u: Understanding, remote: boolean): void {
  const add = (r: Understanding['risks'][number]) => {
    if (!u.risks.some((x) => x.level === r.level && x.title === r.title && x.sourceRef === r.sourceRef && x.detail === r.detail)) u.risks.push(r);
  };
  for (const r of u.resources.filter((r) => r.storageStrategy === 'script_application')) {
    add({ level: 'warning', title: '包含待审核脚本应用', detail: `脚本文件「${r.path}」会导入应用资源，但在用户审核并保存前不会执行。`, sourceRef: r.path });
    if (r.scriptLanguage !== 'javascript') u.unsupportedParts.push(`脚本「${r.path}」使用 ${r.scriptLanguage || '未知'} 语言；当前脚本应用运行时仅支持审核后的 JavaScript，需要先转换。`);
  }
  if (remote) add({ level: 'warning', title: '依赖外部服务与凭证', detail: '该 Skill 的真实数据来自远程 API；导入后必须由用户配置并审核认证凭证，工作流不会假设已有数据。', sourceRef: u.entry.mainFile });
  for (const s of u.steps) {
    if (DANGER.test(s.instruction + '\n' + (s.code ?? '') + '\n' + (s.script?.code ?? ''))) {
      add({ level: 'danger', title: '检测到危险系统操作', detail: `步骤「${s.title}」疑似包含删除、杀进程、关机或管道执行命令，已要求人工审核。`, sourceRef: s.sourceRef });
      s.requiresReview = true;
    }
  }
}

// ---- runtime names

const splitExt = (name: string) => {
  const i = name.lastIndexOf('.');
  return i > 0 ? [name.slice(0, i), name.slice(i)] : [name, ''];
};

export function assignRuntimeNames(resources: SkillResource[], taken: string[] = []): void {
  const base = resources.map((r) => r.name || 'skill_resource.txt');
  const counts = new Map<string, number>();
  for (const b of base) counts.set(b.toLowerCase(), (counts.get(b.toLowerCase()) ?? 0) + 1);
  const used = new Set(taken.map((t) => t.toLowerCase()));
  resources.forEach((r, i) => {
    let name = base[i];
    if ((counts.get(name.toLowerCase()) ?? 0) > 1) {
      const [stem, ext] = splitExt(name);
      name = `${stem}_${r.role}${ext}`;
    }
    const [stem, ext] = splitExt(name);
    for (let n = 2; used.has(name.toLowerCase()); n++) name = `${stem}_${n}${ext}`;
    used.add(name.toLowerCase());
    r.runtimeName = name;
  });
}

// ---- draft nodes

const REVIEW_NOTICE = '[安全审核] 注意：该步骤来自外部 Skill，包含代码脚本或系统操作。请仅输出执行建议与人工审核说明，请勿装作已经执行脚本。';
const CATEGORIES = ['自动化', '数据处理', '办公', 'AI', '通讯', '媒体'];

// Steps the model asked to ask the user or to run code become review nodes: a community skill
// never brings an interaction or a script node into a flow by itself.
function actionOf(s: SkillStep): string {
  if (s.actionType === 'hmi' || s.actionType === 'script') return 'custom';
  return s.requiresReview ? 'custom' : 'semantic';
}

function draftNodes(u: Understanding, random: () => number): DraftNode[] {
  const titles = new Set<string>();
  const nodes: DraftNode[] = [];
  u.steps.forEach((s, i) => {
    let title = s.title.replace(/\s+/g, ' ').trim().slice(0, PACKAGE_LIMITS.titleChars) || 'Skill 步骤';
    const stem = title;
    for (let n = 2; titles.has(title); n++) title = stem + n;
    titles.add(title);
    const review = s.requiresReview || s.actionType === 'script' || s.actionType === 'hmi';
    const code = s.code ?? s.script?.code;
    const language = s.codeLanguage ?? s.script?.language ?? '';
    const prompt = [
      i > 0 ? `[数据流] 请基于上游节点 {{${nodes[i - 1].title}}} 的输出继续处理，保持数据链路连续。` : '',
      review ? REVIEW_NOTICE : '',
      s.instruction,
      code ? '原始代码块（仅供审核参考，默认不自动执行）：\n```' + language + '\n' + code + '\n```' : '',
    ].filter((p) => p.trim()).join('\n\n');
    nodes.push({
      id: `skill_node_${i + 1}_${hex8(random)}`,
      title,
      config: {
        actionType: actionOf({ ...s, requiresReview: review }),
        prompt,
        importedSkill: { sourceRef: s.sourceRef, requiresReview: review, codeLanguage: language || undefined },
        // What the model proposed stays with the node for the reviewer.
        ...(s.interactionConfig ? { interactionConfig: s.interactionConfig } : {}),
        ...(s.script ? { script: s.script } : {}),
      },
    });
  });
  return nodes;
}

// ---- validation

function validate(draft: { name: string; nodes: DraftNode[]; skillAssets?: PlannedAsset[] }, dialect: string, packagePaths: string[]): void {
  if (!draft.name.trim()) throw new SkillImportError('Skill 导入结果缺少工作流名称');
  if (!draft.nodes.length) throw new SkillImportError('Skill 导入结果没有生成任何可编辑节点');
  if (draft.nodes.length > PACKAGE_LIMITS.nodes) throw new SkillImportError(`Skill 导入生成了 ${draft.nodes.length} 个节点，超过 ${PACKAGE_LIMITS.nodes} 个节点的工程限制`);
  const seen = new Set<string>();
  for (const n of draft.nodes) {
    if (!n.title.trim()) throw new SkillImportError('Skill 导入生成了缺少标题的节点');
    if (seen.has(n.title)) throw new SkillImportError(`Skill 导入生成了重复节点标题「${n.title}」`);
    seen.add(n.title);
    if (n.config.actionType !== 'semantic' && n.config.actionType !== 'custom') throw new SkillImportError(`社区 Skill 导入不允许自动生成 ${n.config.actionType} 节点，请改为人工配置`);
    if (!n.config.prompt.trim()) throw new SkillImportError(`节点「${n.title}」缺少可执行说明`);
    if (n.config.prompt.length > PACKAGE_LIMITS.promptChars) throw new SkillImportError(`节点「${n.title}」提示词过长，请拆分 Skill 文档后重试`);
  }
  if (!DIALECT_LABELS[dialect]) throw new SkillImportError('Skill 包格式未知，无法安全导入为工作流');
  if (!draft.skillAssets) return;
  const names = new Set<string>();
  for (const a of draft.skillAssets) {
    if (!a.name.trim()) throw new SkillImportError('Skill 导入生成了缺少名称的资源');
    if (names.has(a.name.toLowerCase())) throw new SkillImportError(`Skill 导入生成了重复资源引用名「${a.name}」`);
    names.add(a.name.toLowerCase());
    for (const t of a.boundNodeTitles) if (!seen.has(t)) throw new SkillImportError(`资源「${a.name}」绑定了不存在的节点「${t}」`);
    if (a.storageStrategy === 'script_application' && !a.requiresReview) throw new SkillImportError(`社区脚本资源「${a.name}」必须经过人工审核后才能启用`);
  }
  for (const n of draft.nodes) {
    const prompt = n.config.prompt.toLowerCase().replace(/\\/g, '/');
    const left = packagePaths.find((p) => p.includes('/') && prompt.includes(p.toLowerCase()));
    if (left) throw new SkillImportError(`节点「${n.title}」仍引用 Skill 包内路径「${left}」，请转换为绑定资源引用后再导入`);
  }
}

// ---- translation

const HAN = /[\u4e00-\u9fff]/;

async function localise(draft: { name: string; description: string; nodes: DraftNode[] }, deps: CompileDeps, warnings: string[]): Promise<void> {
  const values: Record<string, string> = {};
  if (draft.name && !HAN.test(draft.name)) values.name = draft.name;
  if (draft.description && !HAN.test(draft.description)) values.description = draft.description;
  draft.nodes.forEach((n, i) => {
    if (!HAN.test(n.title)) values[`node_${i}_title`] = n.title;
    if (!HAN.test(n.config.prompt)) values[`node_${i}_prompt`] = n.config.prompt;
  });
  if (!Object.keys(values).length) return;
  try {
    const answer = await deps.chat([{ role: 'user', content: '请将以下 Orbitane 工作流文本翻译为中文。保持 JSON 键名不变，保留 {{变量}}、代码块、路径、URL 和英文技术名词，不要添加 Markdown 包裹。\n\n' + JSON.stringify(values, null, 2) }]);
    const v = jsonUtils.parse<unknown>(answer, null);
    if (!isPlainObject(v)) throw new Error('译文不是 JSON 对象');
    const got = (k: string) => (typeof v[k] === 'string' && (v[k] as string).trim() ? (v[k] as string) : null);
    draft.name = got('name') ?? draft.name;
    draft.description = got('description') ?? draft.description;
    const renamed = new Map<string, string>();
    draft.nodes.forEach((n, i) => {
      const t = got(`node_${i}_title`)?.replace(/\s+/g, ' ').trim().slice(0, PACKAGE_LIMITS.titleChars);
      if (t && !draft.nodes.some((o) => o !== n && o.title === t)) {
        renamed.set(n.title, t);
        n.title = t;
      }
      n.config.prompt = got(`node_${i}_prompt`) ?? n.config.prompt;
    });
    // The data-flow lines name the previous node by its title.
    for (const n of draft.nodes) for (const [from, to] of renamed) n.config.prompt = n.config.prompt.split(`{{${from}}}`).join(`{{${to}}}`);
  } catch (e) {
    Logger.warn(TAG, 'Skill 导入文本翻译失败，保留原文:', e);
    warnings.push('Skill 导入文本翻译失败，保留原文');
  }
}

// ---- planned assets and bindings

const SCRIPT_ACTIONS = ['收集', '搜索', '查询', '生成', '抓取', 'fetch', 'search', 'query', 'generate'];
const SCRIPT_NAMES = ['query', 'search', 'fetch', 'generate', 'collect', '查询', '搜索', '生成', '抓取'];
const OUTPUT_NODE = ['输出', '渲染', '报告', '简报', 'format', 'template', 'output', 'render', 'report'];
const SOURCE_NAMES = ['source', 'sources', 'news', 'query', 'queries', '来源', '数据源', '搜索', '查询'];
const COLLECT_NODE = ['收集', '搜索', '获取', '抓取', '采集', 'collect', 'search', 'fetch'];
const CATEGORY_NAMES = ['category', 'taxonomy', 'schema', '分类', '类别'];
const CLASSIFY_NODE = ['分类', '分组', '归类', 'category', 'classify'];
const FORMAT_NAMES = ['output', 'template', 'format', '模板', '输出', '格式'];
const REPORT_NODE = ['输出', '报告', '简报', 'output', 'report'];
const EXAMPLE_NODE = ['示例', '参考', '测试', '校验', 'example', 'quality', 'check'];
const ASSET_NODE = ['图片', '视觉', '素材', '字体', '设计', 'image', 'media', 'asset', 'font', 'visual'];
const any = (t: string, words: string[]) => words.some((w) => t.includes(w));

function boundByRole(r: SkillResource, node: string): boolean {
  const own = (r.name + ' ' + r.path).toLowerCase();
  switch (r.role) {
    case 'script':
      return any(node, SCRIPT_ACTIONS) && any(own, SCRIPT_NAMES);
    case 'template':
      return any(node, OUTPUT_NODE);
    case 'reference':
      return (any(own, SOURCE_NAMES) && any(node, COLLECT_NODE)) || (any(own, CATEGORY_NAMES) && any(node, CLASSIFY_NODE)) || (any(own, FORMAT_NAMES) && any(node, REPORT_NODE));
    case 'example':
      return any(node, EXAMPLE_NODE);
    case 'asset':
      return any(node, ASSET_NODE);
    default:
      return false;
  }
}

const IMAGE = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'svg'];
const VIDEO = ['mp4', 'mov', 'webm', 'avi'];
const AUDIO = ['mp3', 'wav', 'ogg', 'flac'];

function assetType(r: SkillResource): string {
  const ext = r.path.split('.').pop()?.toLowerCase() ?? '';
  if (IMAGE.includes(ext)) return 'image';
  if (VIDEO.includes(ext)) return 'video';
  if (AUDIO.includes(ext)) return 'audio';
  return r.role === 'asset' ? 'media' : 'file';
}

const ref = (name: string) => '{{' + name + '}}';
const appendOnce = (prompt: string, line: string) => (prompt.includes(line) ? prompt : prompt + '\n\n' + line);
const prependOnce = (prompt: string, head: string) => (prompt.includes(head.trim()) ? prompt : head + prompt);

function planAssets(u: Understanding, steps: SkillStep[], nodes: DraftNode[], random: () => number): PlannedAsset[] {
  const planned: PlannedAsset[] = [];
  if (u.optionsConfig && nodes.length) {
    const form = u.optionsConfig;
    const fields = form.fields.map((f) => {
      const raw = f as unknown as Record<string, unknown>;
      const options = Array.isArray(raw.options) ? raw.options.filter(isPlainObject).map((o) => ({ value: String(o.value ?? ''), label: String(o.label ?? o.value ?? '') })) : undefined;
      const type = raw.type === 'checkbox-group' ? 'checkbox-group' : options?.length ? (options.length <= 3 ? 'radio' : 'select') : text(raw.type) || 'text';
      return { name: text(raw.name), label: text(raw.label) || text(raw.name) || '配置项', type, placeholder: text(raw.placeholder), defaultValue: raw.defaultValue ?? raw.default ?? '', required: raw.required === true, ...(options ? { options } : {}) };
    });
    const ic = { type: 'form', interactionType: 'form', title: form.title, description: form.description || '请设置生成该 Skill 的配置参数', config: { configType: 'form', fields } };
    const id = 'skill_asset_' + hex8(random);
    planned.push({
      id, type: 'app', name: form.title, runtimeReference: ref(form.title), sourcePath: 'manifest/options', role: 'manifest', storageStrategy: 'managed_file', shouldCreateKnowledgeBase: false, requiresReview: false, boundNodeTitles: [nodes[0].title],
      metadata: { subType: '人机交互', interactionConfig: ic, code_content: JSON.stringify(ic), hmiType: 'interaction_config', source: 'SKILL_IMPORT', requiresReview: false },
    });
    const first = nodes[0];
    const R = ref(form.title);
    first.config.preCheckItems = [{ id: String(Math.floor(random() * 1e6)) + Date.now(), originalId: id, type: 'app', label: form.title, name: form.title, icon: 'AppWindow' }];
    first.config.prompt = prependOnce(first.config.prompt, `【前置配置变量引用说明】：本步骤在执行前需要用户完成前置参数配置（即 ${R}）。在使用大模型生成或代码处理时，用户的选项值已经注入到了环境变量中，请优先参考和采纳 ${R} 中的各项参数设置来生成内容。\n\n`);
  }
  const sameName = (r: SkillResource) => u.resources.filter((o) => o.name.toLowerCase() === r.name.toLowerCase()).length > 1;
  for (const r of u.resources) {
    const bound = nodes.filter((n, i) => {
      const s = steps[i];
      const said = (n.title + '\n' + (s?.instruction ?? '')).toLowerCase();
      return !!s?.boundResourcePaths?.includes(r.path) || said.includes(r.path.toLowerCase()) || (!sameName(r) && said.includes(r.name.toLowerCase())) || boundByRole(r, said);
    });
    if (!bound.length && r.role === 'reference' && /style|rule|guide|规范|规则|指南/i.test(r.name + r.path) && nodes.length) bound.push(nodes[0]);
    const name = r.runtimeName ?? r.name;
    for (const n of bound) n.config.prompt = appendOnce(n.config.prompt, `本步骤已绑定 Skill 资源 ${ref(name)}。请在需要该资源时直接引用其内容。`);
    const common = { id: 'skill_asset_' + hex8(random), name, runtimeReference: ref(name), sourcePath: r.path, role: r.role, content: r.content, dataUrl: r.dataUrl, mimeType: r.mimeType, embeddedContentBase64: r.embeddedContentBase64, storageStrategy: r.storageStrategy, scriptLanguage: r.scriptLanguage, shouldCreateKnowledgeBase: r.shouldCreateKnowledgeBase, boundNodeTitles: bound.map((n) => n.title) };
    if (r.storageStrategy === 'script_application') {
      const js = r.scriptLanguage === 'javascript';
      planned.push({
        ...common, type: 'app', requiresReview: true,
        metadata: { subType: '脚本程序', code_content: r.content ?? '', scriptLanguage: r.scriptLanguage, executionState: js ? 'requires_review' : 'unsupported_runtime', returnValue: js ? '社区脚本待审核，启用后基于执行结果返回' : `${r.scriptLanguage} 脚本需要转换为 JavaScript 后执行`, source: 'SKILL_IMPORT', skillRole: r.role, originalSkillPath: r.path, requiresReview: true },
      });
    } else {
      planned.push({
        ...common, type: assetType(r), requiresReview: false,
        metadata: { source: 'SKILL_IMPORT', skillRole: r.role, originalSkillPath: r.path, inlineContent: r.content, url: r.dataUrl, mimeType: r.mimeType, binarySize: r.binarySize, storageStrategy: r.storageStrategy, shouldCreateKnowledgeBase: r.shouldCreateKnowledgeBase, managed: true },
      });
    }
  }
  return planned;
}

// ---- reference rewriting

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function rewriteReferences(nodes: DraftNode[], resources: readonly SkillResource[]): void {
  const byLength = [...resources].sort((a, b) => b.path.length - a.path.length);
  for (const n of nodes) {
    let p = n.config.prompt;
    for (const r of byLength) {
      const target = ref(r.runtimeName ?? r.name);
      const path = r.path.split('/').map(escape).join('[\\\\/]');
      p = p.replace(new RegExp(`\\[[^\\]]*\\]\\((?:\\./)?${path}\\)`, 'g'), target);
      p = p.replace(new RegExp(`(?<![\\w/{])(?:\\./)?${path}(?![\\w/}])`, 'g'), target);
      if (r.name !== (r.runtimeName ?? r.name)) p = p.split(ref(r.name)).join(target);
    }
    n.config.prompt = p;
  }
}

// ---- blueprint

function blueprint(u: Understanding, draft: { nodes: DraftNode[] }, assets: PlannedAsset[], source: string, now: Date): SkillManifest {
  const remote = u.metadata.intent === 'remote_service_skill';
  const scripts = assets.filter((a) => a.storageStrategy === 'script_application');
  return {
    version: '1.0',
    skill: { name: u.metadata.name, description: u.metadata.description, intent: u.metadata.intent, dialect: u.entry.dialect, mainFile: u.entry.mainFile, importedAt: now.toISOString() },
    sourceDocument: { originalPath: u.entry.mainFile, content: source.slice(0, PACKAGE_LIMITS.sourceChars), truncated: source.length > PACKAGE_LIMITS.sourceChars },
    workflow: {
      nodes: draft.nodes.map((n, i) => ({ title: n.title, goal: u.steps[i]?.instruction ?? '', referencedResources: assets.filter((a) => a.boundNodeTitles.includes(n.title)).map((a) => a.runtimeReference), requiresReview: n.config.actionType === 'custom' })),
      constraints: u.constraints,
      inputs: u.inputs,
      outputs: u.outputs,
    },
    resources: assets.map((a) => ({ assetId: a.id, name: a.name, runtimeReference: a.runtimeReference, originalPath: a.sourcePath, role: a.role, storageStrategy: a.storageStrategy, boundNodeTitles: a.boundNodeTitles, requiresReview: a.requiresReview })),
    risks: u.risks,
    dependencies: [
      ...(remote
        ? [
            { type: 'external_service', name: '外部 Skill 服务', status: 'requires_configuration', actionRequired: '执行前核对服务地址、网络可用性和数据合规要求。' },
            { type: 'credential', name: '服务认证凭证', status: 'requires_configuration', actionRequired: '由用户提供并确认 API Key 等认证信息，不在导入阶段自动调用。' },
          ]
        : []),
      ...scripts.map((s) => (s.scriptLanguage === 'javascript'
        ? { type: 'script_runtime', name: s.name, status: 'available_after_review', actionRequired: '在脚本应用编辑器中审核并确认后方可执行。' }
        : { type: 'script_runtime', name: s.name, status: 'unsupported_runtime', actionRequired: '需要先转换为已支持的 JavaScript 脚本并经过审核。' })),
    ],
    unsupportedParts: u.unsupportedParts,
    mermaid: u.structurerResult.mermaid,
  };
}

const utf8Base64 = (s: string) => base64(new TextEncoder().encode(s));

// ---- the pipeline

export async function importSkill(source: SkillSource, progress: (text: string) => void, deps: CompileDeps): Promise<{ draft: SkillDraft; understanding: Understanding; report: SkillReport }> {
  const random = deps.random ?? Math.random;
  const now = (deps.now ?? (() => new Date()))();
  const say = (i: number) => progress(PROGRESS[i]);
  say(0);
  const { files, warnings: readWarnings } = await readPackage(source);
  say(1);
  say(2);
  const u = understand(files, readWarnings, deps.marketplace ?? '', random);
  const mainText = files.find((f) => f.normalizedPath === u.entry.mainFile)?.text ?? '';
  say(3);
  try {
    const answer = await deps.chat([{ role: 'user', content: extractionPrompt(u, files, mainText) }]);
    const got = modelSteps(answer, u.entry.mainFile, random);
    if (got) {
      u.steps = got.steps;
      u.optionsConfig = got.options;
    } else Logger.warn(TAG, 'AI 步骤拆解结果无效，使用本地解析结果');
  } catch (e) {
    Logger.warn(TAG, 'AI 步骤拆解失败，使用本地解析结果:', e);
  }
  say(4);
  assessRisks(u, u.metadata.intent === 'remote_service_skill');
  assignRuntimeNames(u.resources);
  say(5);
  const draft: { name: string; description: string; category: string; nodes: DraftNode[] } = {
    name: u.metadata.name || '未命名 Skill 工作流',
    description: u.metadata.description || '由社区 Skill 导入生成的工作流',
    category: CATEGORIES.includes(u.metadata.category) ? u.metadata.category : '自动化',
    nodes: draftNodes(u, random),
  };
  say(6);
  validate(draft, u.entry.dialect, []);
  say(7);
  const warnings = [...u.entry.warnings];
  await localise(draft, deps, warnings);
  say(8);
  const assets = planAssets(u, u.steps, draft.nodes, random);
  say(9);
  rewriteReferences(draft.nodes, u.resources);
  const manifest = blueprint(u, draft, assets, mainText, now);
  const taken = new Set(assets.map((a) => a.name.toLowerCase()));
  let manifestName = 'skill_execution_manifest.json';
  for (let n = 2; taken.has(manifestName); n++) manifestName = `skill_execution_manifest_${n}.json`;
  const full = JSON.stringify(manifest, null, 2);
  const shown = JSON.stringify({ ...manifest, sourceDocument: { ...manifest.sourceDocument, content: '完整 SKILL.md 快照已保存在蓝图资源预览中，运行时不重复注入。' } }, null, 2);
  const manifestAsset: PlannedAsset = {
    id: 'skill_manifest_' + hex8(random), type: 'file', name: manifestName, runtimeReference: ref(manifestName), sourcePath: '导入阶段生成', role: 'document', content: shown, embeddedContentBase64: utf8Base64(full), mimeType: 'application/json',
    storageStrategy: 'managed_file', shouldCreateKnowledgeBase: false, requiresReview: false, boundNodeTitles: [draft.nodes[0].title],
    metadata: { subType: 'skill_manifest', isSkillManifest: true, skillManifest: manifest, inlineContent: shown, managed: true, source: 'SKILL_IMPORT' },
  };
  assets.push(manifestAsset);
  const first = draft.nodes[0];
  first.config.prompt = prependOnce(first.config.prompt, `执行本步骤前，请读取已绑定的 Skill 执行蓝图 ${manifestAsset.runtimeReference}。\n该蓝图已经在导入阶段完成结构化整理，请依据其中与当前节点有关的目标、资源引用、约束与审核要求执行，不要重新拆解或重写整个 Skill。\n\n`);
  say(10);
  const whole: SkillDraft = { ...draft, resources: [], skillAssets: assets, skillManifest: manifest };
  validate(whole, u.entry.dialect, files.map((f) => f.normalizedPath));
  say(11);
  for (const f of files) if ((f.role === 'unknown' || f.role === 'document') && f.normalizedPath !== u.entry.mainFile) warnings.push('未自动导入非标准目录资源：' + f.normalizedPath);
  for (const r of u.resources) if (!r.embeddedContentBase64) warnings.push('资源内容过大或无法内嵌托管，请导入后手动补充文件：' + r.path);
  const summary = [
    `识别格式：${DIALECT_LABELS[u.entry.dialect]}（置信度 ${Math.round(u.entry.confidence * 100)}%）`,
    '主入口：' + u.entry.mainFile,
    `生成节点：${draft.nodes.length} 个`,
    `识别资源：${u.resources.length} 个`,
    `计划入库资源：${assets.length} 个`,
    `风险提示：${u.risks.length} 项`,
    ...(warnings.length ? [`警告：${warnings.length} 项`] : []),
  ].join('\n');
  const report: SkillReport = {
    summary,
    detection: { dialect: u.entry.dialect, confidence: u.entry.confidence, mainFile: u.entry.mainFile, reasons: u.entry.reasons },
    nodes: draft.nodes.map((n) => ({ title: n.title, actionType: n.config.actionType, sourceRef: String((n.config.importedSkill as { sourceRef?: string }).sourceRef ?? '') })),
    resources: u.resources,
    plannedAssets: assets,
    risks: u.risks,
    warnings,
    unsupportedParts: u.unsupportedParts,
    manifest,
    mermaid: manifest.mermaid,
  };
  say(12);
  return { draft: whole, understanding: u, report };
}

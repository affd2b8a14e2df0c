// A third-party skill brought into a flow: one definition file (JSON, YAML or Markdown) or a ZIP
// package of one, unpacked into the user's skills folder, with its scripts as applications that
// wait for review and its other files as resources.
import { load as loadYaml } from 'js-yaml';
import type JSZip from 'jszip';
import { Logger } from '../../pages/runtime/logger';
import { joinPath } from '../../storage/profiles/files';
import { errorText } from '../engine/errors';
import { InflateBudget, openZip, readEntryBytes } from '../parsers/zip_budget';
import { isPlainObject } from '../record';
import { extensionOf, fileNameOf } from '../assets/names';
import type { AssetInput } from '../list_store';
import type { ResourceRepository, ResourceStore, ResourceFs } from './repository';
import { SKILL_FILE_EXTENSIONS } from './types';

const TAG = 'SkillImport';

export const SKILL_LIMITS = { zipBytes: 50 * 1024 * 1024, files: 500 };
const DEFINITION_NAMES = ['skill.md', 'instructions.md', 'manifest.json', 'skill.json', 'skill.yaml', 'skill.yml', 'playbook.json'];
const INLINE_EXTENSIONS = ['json', 'csv', 'txt', 'yaml', 'yml', 'toml', 'ini', 'xml'];
const SCRIPT_LANGUAGES: Record<string, string> = { js: 'javascript', ts: 'typescript', py: 'python' };

export class SkillImportError extends Error {}

// An entry path with backslashes as "/" and repeated slashes collapsed; an error for one that is
// empty, holds a NUL, is absolute, has a "." or ".." segment or starts with a drive letter.
export function safeEntryPath(raw: string): string {
  const p = raw.replace(/\\/g, '/').replace(/\/{2,}/g, '/');
  const segments = p.replace(/\/$/, '').split('/');
  const unsafe = !p || p.includes('\0') || p.startsWith('/') || /^[A-Za-z]:/.test(p) || segments.some((s) => s === '.' || s === '..');
  if (unsafe) throw new SkillImportError('Skill 压缩包包含不安全路径: ' + raw);
  return p;
}

export interface PackageFile {
  path: string;
  bytes: Uint8Array;
}

// The files of a package after its checks, with a common top folder removed.
export async function readSkillZip(bytes: Uint8Array): Promise<PackageFile[]> {
  if (bytes.length > SKILL_LIMITS.zipBytes) throw new SkillImportError('Skill 压缩包过大，请控制在 50MB 以内');
  let zip: JSZip;
  try {
    zip = await openZip(bytes);
  } catch (e) {
    throw new SkillImportError('文件解析失败: ' + errorText(e));
  }
  const entries = Object.values(zip.files);
  const files = entries.filter((f) => !f.dir);
  if (files.length > SKILL_LIMITS.files) throw new SkillImportError('Skill 压缩包文件数量过多，请控制在 500 个以内');
  // The archive's own names: the reader's cleaned names would hide what the package asked for.
  const original = (f: JSZip.JSZipObject) => (f as unknown as { unsafeOriginalName?: string }).unsafeOriginalName ?? f.name;
  const named = [...files, ...entries.filter((f) => f.dir)].map((f) => ({ entry: f, path: safeEntryPath(original(f)) }));
  const kept = named.filter((n) => !n.entry.dir);
  const tops = new Set(kept.map((n) => n.path.split('/')[0]));
  const strip = tops.size === 1 && kept.every((n) => n.path.includes('/'));
  const budget = new InflateBudget();
  const out: PackageFile[] = [];
  for (const n of kept) {
    const data = await readEntryBytes(zip, n.entry.name, budget);
    if (!data) continue;
    out.push({ path: strip ? n.path.slice(n.path.indexOf('/') + 1) : n.path, bytes: data });
  }
  return out;
}

export function findDefinition(files: readonly PackageFile[]): PackageFile {
  const named = (f: PackageFile) => DEFINITION_NAMES.includes(fileNameOf(f.path).toLowerCase());
  const top = files.find((f) => !f.path.includes('/') && named(f));
  if (top) return top;
  const deep = files.find(named);
  if (deep) return deep;
  const docs = files.filter((f) => ['json', 'yaml', 'yml', 'md', 'markdown'].includes(extensionOf(f.path)));
  if (docs.length === 1) return docs[0];
  throw new SkillImportError('压缩包中未找到有效的技能定义文件（如 skill.md 或 skill.yaml）');
}

export interface SkillDefinition {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
  [key: string]: unknown;
}

function markdownDefinition(text: string): Record<string, unknown> {
  let front: Record<string, unknown> = {};
  let body = text;
  const m = /^---\r?\n([\s\S]*?)\r?\n---\r?\n?/.exec(text);
  if (m) {
    const parsed = loadYaml(m[1]);
    if (isPlainObject(parsed)) front = parsed;
    body = text.slice(m[0].length);
  }
  const lines = body.split(/\r?\n/);
  const heading = lines.find((l) => /^# /.test(l))?.slice(2).trim();
  let inFence = false;
  const content: string[] = [];
  for (const l of lines) {
    const t = l.trim();
    if (t.startsWith('```')) {
      inFence = !inFence;
      continue;
    }
    if (inFence || !t || t.startsWith('#') || t.startsWith('-') || t.startsWith('>')) continue;
    content.push(t);
    if (content.length === 2) break;
  }
  return {
    ...front,
    name: front.name || heading || '未命名技能',
    description: front.description || (content.length ? content.join(' ').slice(0, 180) : '导入的 Markdown 技能'),
    parameters: front.parameters,
  };
}

export function parseDefinition(fileName: string, text: string, inPackage: boolean): SkillDefinition {
  const ext = extensionOf(fileName);
  let value: unknown;
  try {
    if (ext === 'json') value = JSON.parse(text);
    else if (ext === 'yaml' || ext === 'yml') value = loadYaml(text);
    else value = markdownDefinition(text);
  } catch (e) {
    throw new SkillImportError(inPackage ? `解析压缩包内配置文件「${fileName}」失败: ${errorText(e)}` : '文件解析失败: ' + errorText(e));
  }
  if (!isPlainObject(value)) throw new SkillImportError('无效的技能定义，内容必须为 JSON 对象/YAML 结构/Markdown 规范格式');
  if (!value.name || typeof value.name !== 'string') throw new SkillImportError('缺少必需字段: name (技能名称)');
  if (!value.description || typeof value.description !== 'string') throw new SkillImportError('缺少必需字段: description (技能描述)');
  const parameters = isPlainObject(value.parameters) ? value.parameters : { type: 'object', properties: {} };
  return { ...value, name: value.name, description: value.description, parameters };
}

export interface SkillImportDeps {
  store(): ResourceStore;
  repository: ResourceRepository;
  fs: ResourceFs;
  userDataPath(): string | null;
  uuid?(): string;
  now?(): Date;
}

export interface SkillImportResult {
  skillId: string;
  name: string;
  scripts: number;
  files: number;
}

const decoder = new TextDecoder();

// Imports one chosen file into the flow; the skill of the same name there is replaced.
export async function importSkillFile(deps: SkillImportDeps, flowId: string, path: string): Promise<SkillImportResult> {
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const now = (deps.now ?? (() => new Date()))().toISOString();
  const ext = extensionOf(path);
  if (!SKILL_FILE_EXTENSIONS.includes(ext)) throw new SkillImportError('不支持的文件格式');
  const bytes = await deps.fs.readFile(path);
  const isZip = ext === 'zip';
  const files: PackageFile[] = isZip ? await readSkillZip(bytes) : [{ path: fileNameOf(path), bytes }];
  const definitionFile = isZip ? findDefinition(files) : files[0];
  const definition = parseDefinition(fileNameOf(definitionFile.path), decoder.decode(definitionFile.bytes), isZip);

  const store = deps.store();
  const all = await store.fetchFlowAssets(flowId);
  for (const old of all.filter((a) => a.flow_id === flowId && a.type === 'skill' && String(a.name ?? '').toLowerCase() === definition.name.toLowerCase())) {
    for (const child of all.filter((a) => a.metadata.belongToSkill === old.id)) await store.removeAsset(child.id);
    await deps.repository.removeSkillFolder(old.metadata.physicalDir);
    await store.removeAsset(old.id);
  }

  const root = deps.userDataPath();
  if (!root) throw new SkillImportError('用户数据目录尚未就绪');
  const skillId = uuid();
  const dir = joinPath(root, 'skills', 'skill_' + skillId);
  await deps.fs.mkdir(dir);
  const unpacked = new Map<PackageFile, string>();
  for (const f of files) {
    const target = joinPath(dir, ...f.path.split('/'));
    try {
      const parent = target.slice(0, target.lastIndexOf('/'));
      if (parent !== dir) await deps.fs.mkdir(parent);
      await deps.fs.writeFile(target, f.bytes);
      unpacked.set(f, target);
    } catch (e) {
      Logger.warn(TAG, `解压文件失败: ${f.path}`, e);
    }
  }
  const definitionPath = unpacked.get(definitionFile) ?? joinPath(dir, definitionFile.path);
  const records: AssetInput[] = [];
  records.push({
    id: skillId,
    flow_id: flowId,
    type: 'skill',
    name: definition.name,
    path: definitionPath,
    metadata: { importDate: now, description: definition.description, parameters: definition.parameters, isZip, physicalDir: dir, managed: true },
  });

  let scripts = 0;
  let others = 0;
  for (const f of files) {
    const target = unpacked.get(f);
    if (f === definitionFile || !target) continue;
    const fext = extensionOf(f.path);
    const common = { belongToSkill: skillId, source: 'SKILL_IMPORT', originalSkillPath: f.path, managed: true };
    const language = SCRIPT_LANGUAGES[fext];
    if (language) {
      const review =
        language === 'javascript'
          ? { scriptLanguage: language, requiresReview: true, executionState: 'pending_review', reviewReason: '社区 Skill 脚本需要人工检查后才能执行' }
          : { scriptLanguage: language, requiresReview: true, executionState: 'unsupported_runtime', reviewReason: '当前工作流执行器仅支持审核后的 JavaScript 脚本' };
      records.push({
        id: uuid(),
        flow_id: flowId,
        type: 'app',
        name: fileNameOf(f.path).replace(/\.[^.]+$/, ''),
        path: target,
        metadata: { subType: '脚本程序', code_content: decoder.decode(f.bytes), ...common, ...review },
      });
      scripts++;
    } else {
      const meta: Record<string, unknown> = { ...common };
      if (INLINE_EXTENSIONS.includes(fext)) meta.inlineContent = decoder.decode(f.bytes);
      records.push({ id: uuid(), flow_id: flowId, type: 'file', name: fileNameOf(f.path), path: target, metadata: meta });
      others++;
    }
  }
  await store.saveAssets(records);
  return { skillId, name: definition.name, scripts, files: others };
}

// The designer's side: a script opened for review, and what the user saved (null: cancelled).
export interface ScriptDesigner {
  review(script: { id: string; name: string; code: string; description: string }): Promise<{ code?: unknown; name?: unknown } | null>;
}

// Opens the first script of a skill not yet approved (else the first) for review and keeps what
// the reviewer saved as an approved JavaScript application.
export async function reviewSkillScripts(deps: { store(): ResourceStore; designer: ScriptDesigner; now?(): Date }, flowId: string, skillId: string): Promise<string> {
  const all = await deps.store().fetchFlowAssets(flowId);
  const scripts = all.filter((a) => a.metadata.belongToSkill === skillId && a.type === 'app' && typeof a.metadata.code_content === 'string' && a.metadata.code_content !== '');
  if (!scripts.length) return '该 Skill 没有可审核的脚本资源';
  const script = scripts.find((s) => s.metadata.executionState !== 'approved_after_review') ?? scripts[0];
  const result = await deps.designer.review({ id: script.id, name: script.name ?? '', code: String(script.metadata.code_content), description: String(script.metadata.reviewReason ?? '') });
  if (result === null) return '';
  if (!isPlainObject(result) || typeof result.code !== 'string' || !result.code.trim()) return '脚本保存失败：设计器返回数据无效';
  await deps.store().saveAsset({
    ...script,
    name: typeof result.name === 'string' && result.name.trim() ? result.name.trim() : script.name,
    metadata: {
      ...script.metadata,
      code_content: result.code,
      requiresReview: false,
      scriptLanguage: 'javascript',
      executionState: 'approved_after_review',
      reviewedAt: (deps.now ?? (() => new Date()))().toISOString(),
    },
  });
  return 'Skill 脚本已审核保存';
}

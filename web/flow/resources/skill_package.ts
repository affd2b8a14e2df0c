// A skill package read for compiling into a flow: the files of a ZIP (or one SKILL.md) within the
// package limits, which hold while the archive inflates, each with its role and its text when it
// is a text file small enough to read.
import type JSZip from 'jszip';
import { errorText } from '../engine/errors';
import { InflateBudget, openZip, readEntryBytes } from '../parsers/zip_budget';
import { extensionOf, fileNameOf } from '../assets/names';
import { safeEntryPath, SkillImportError } from './skill_import';

export const PACKAGE_LIMITS = {
  files: 300,
  depth: 12,
  unpackedBytes: 80 * 1024 * 1024,
  textBytes: 2 * 1024 * 1024,
  uploadBytes: 52_428_800,
  scriptChars: 256 * 1024,
  inlineChars: 12_000,
  dataUrlBytes: 8 * 1024 * 1024,
  embedBytes: 24 * 1024 * 1024,
  sourceChars: 100_000,
  nodes: 40,
  promptChars: 20_000,
  titleChars: 32,
};

export type FileRole = 'ignored' | 'main' | 'manifest' | 'script' | 'template' | 'reference' | 'example' | 'asset' | 'document' | 'unknown';

export interface PackageEntry {
  path: string;
  normalizedPath: string;
  name: string;
  extension: string;
  role: FileRole;
  kind: 'text' | 'binary';
  size: number;
  text?: string;
  bytes?: Uint8Array;
}

export const TEXT_EXTENSIONS = ['md', 'markdown', 'txt', 'json', 'yaml', 'yml', 'js', 'ts', 'mjs', 'cjs', 'py', 'html', 'css', 'csv', 'xml', 'toml'];
const MEDIA_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'svg', 'pdf', 'docx', 'xlsx', 'pptx', 'mp4', 'webm', 'mov', 'mp3', 'wav', 'ogg', 'woff', 'woff2', 'ttf', 'otf'];
export const SCRIPT_EXTENSIONS = ['py', 'js', 'ts', 'mjs', 'cjs'];
const MANIFEST_NAMES = ['manifest.json', 'playbook.json', 'skill.json', 'skill.yaml', 'skill.yml'];

export function roleOf(normalizedPath: string): FileRole {
  const p = normalizedPath.toLowerCase();
  const segments = p.split('/');
  const folders = segments.slice(0, -1);
  const ext = extensionOf(p);
  const inFolder = (...names: string[]) => folders.some((f) => names.includes(f));
  if (p.includes('__macosx/') || p.includes('/.git/') || p.startsWith('.git/') || p.includes('/node_modules/') || p.startsWith('node_modules/') || p.endsWith('/.ds_store') || p === '.ds_store' || p.endsWith('thumbs.db')) return 'ignored';
  if (p === 'skill.md') return 'main';
  if (segments.length === 1 && MANIFEST_NAMES.includes(p)) return 'manifest';
  if (inFolder('scripts') || SCRIPT_EXTENSIONS.includes(ext)) return 'script';
  if (inFolder('templates', 'template')) return 'template';
  if (inFolder('references', 'reference', 'docs')) return 'reference';
  if (inFolder('examples', 'example')) return 'example';
  if (inFolder('assets', 'asset')) return 'asset';
  if (['md', 'markdown', 'txt'].includes(ext)) return 'document';
  if (MEDIA_EXTENSIONS.includes(ext)) return 'asset';
  return 'unknown';
}

const normalise = (p: string) => p.replace(/\\/g, '/').replace(/^\/+/, '').replace(/\/{2,}/g, '/');

// The budget of the unpacked bytes, with the package's own message.
class PackageBudget extends InflateBudget {
  override take(n: number): void {
    this.used += n;
    if (this.used > this.limit) throw new SkillImportError('Skill 包解压后超过 ' + Math.round(this.limit / 1048576) + 'MB，请精简资源后重试');
  }
}

const decoder = new TextDecoder();

function entryOf(path: string, normalizedPath: string, bytes: Uint8Array, warnings: string[]): PackageEntry {
  const extension = extensionOf(normalizedPath);
  const base = { path, normalizedPath, name: fileNameOf(normalizedPath), extension, role: roleOf(normalizedPath), size: bytes.length };
  if (TEXT_EXTENSIONS.includes(extension)) {
    if (bytes.length <= PACKAGE_LIMITS.textBytes) return { ...base, kind: 'text', text: decoder.decode(bytes) };
    warnings.push('文本文件过大，已作为资源保留但不读取全文：' + normalizedPath);
  }
  return { ...base, kind: 'binary', bytes };
}

export type SkillSource = Uint8Array | { filename: string; text: string };

export async function readPackage(source: SkillSource, limits = PACKAGE_LIMITS): Promise<{ files: PackageEntry[]; warnings: string[] }> {
  const warnings: string[] = [];
  if (!(source instanceof Uint8Array)) {
    const name = normalise(source.filename || 'skill.md').split('/').pop() || 'skill.md';
    const bytes = new TextEncoder().encode(source.text);
    return { files: [{ ...entryOf(name, name, new Uint8Array(), warnings), size: bytes.length, kind: 'text', text: source.text }], warnings };
  }
  let zip: JSZip;
  try {
    zip = await openZip(source);
  } catch (e) {
    throw new SkillImportError('文件解析失败: ' + errorText(e));
  }
  const entries = Object.values(zip.files).filter((f) => !f.dir);
  if (entries.length > limits.files) throw new SkillImportError(`Skill 包文件数量过多（${entries.length}），请控制在 ${limits.files} 个以内`);
  const original = (f: JSZip.JSZipObject) => (f as unknown as { unsafeOriginalName?: string }).unsafeOriginalName ?? f.name;
  const named = entries.map((entry) => ({ entry, path: original(entry), clean: normalise(safeEntryPath(original(entry))) }));
  const tops = new Set(named.map((n) => n.clean.split('/')[0]));
  const strip = named.length > 0 && tops.size === 1 && named.every((n) => n.clean.includes('/'));
  const budget = new PackageBudget(limits.unpackedBytes);
  const files: PackageEntry[] = [];
  for (const n of named) {
    const normalizedPath = strip ? n.clean.slice(n.clean.indexOf('/') + 1) : n.clean;
    if (roleOf(normalizedPath) === 'ignored') {
      warnings.push('已忽略系统或无效文件：' + n.path);
      continue;
    }
    if (normalizedPath.split('/').length > limits.depth) {
      warnings.push('已忽略目录层级过深的文件：' + n.path);
      continue;
    }
    const bytes = await readEntryBytes(zip, n.entry.name, budget);
    if (bytes) files.push(entryOf(n.path, normalizedPath, bytes, warnings));
  }
  if (!files.length) throw new SkillImportError('Skill 包内没有可识别的有效文件');
  return { files, warnings };
}

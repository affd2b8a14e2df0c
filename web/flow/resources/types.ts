// The resource panel's tabs, which tab a record belongs to, the type of an imported file, the
// names never imported, and what the panel shows of a record.
import { joinPath } from '../../storage/profiles/files';
import { parseMeta } from '../record';
import { extensionOf, fileNameOf } from '../assets/names';
import type { StoredAsset } from '../assets/loader';
import { compareData, localDate, minutesOf } from '../engine/conditions';

export const RESOURCE_TABS = [
  { id: 'file', label: '资源文件' },
  { id: 'media', label: '媒体素材' },
  { id: 'url', label: '网址与接口' },
  { id: 'app', label: '应用组件' },
  { id: 'logic', label: '逻辑组件' },
  { id: 'skill', label: '技能列表' },
  { id: 'kb', label: '知识库' },
  { id: 'data', label: '数据容器' },
] as const;
export type TabId = (typeof RESOURCE_TABS)[number]['id'];

// The files the skill import reads.
export const SKILL_FILE_EXTENSIONS = ['json', 'yaml', 'yml', 'zip', 'md', 'markdown'];

const DATA_SOURCES = ['节点输出', '预期输出', '应用输出'];
const DATA_SUBTYPES = ['node_output', 'expected_output', 'app_generation', 'app_output'];
const NOT_DATA_TYPES = ['url', 'link', 'lnk', 'app', 'application', 'exe', 'image', 'video', 'audio', 'music', 'logic', 'kb', 'kb_doc'];
const TYPE_TABS: Record<string, TabId> = {
  pdf: 'file', word: 'file', docx: 'file', markdown: 'file', md: 'file', code: 'file', py: 'file', ppt: 'file', pptx: 'file', file: 'file',
  txt: 'file', json: 'file', excel: 'file', epub: 'file',
  image: 'media', video: 'media', audio: 'media', music: 'media',
  url: 'url', link: 'url', folder: 'url',
  exe: 'app', lnk: 'app', app: 'app', application: 'app',
  logic: 'logic', skill: 'skill', kb: 'kb', kb_doc: 'kb',
  xml: 'data', csv: 'data', sql: 'data', data: 'data',
};

// A stored resource as the panel reads it.
export type ResourceRecord = Omit<StoredAsset, 'bind_type'>;

export function tabOf(r: Pick<ResourceRecord, 'type' | 'metadata'>): TabId {
  const type = String(r.type ?? '').toLowerCase();
  const m = parseMeta(r.metadata);
  const isData = DATA_SOURCES.includes(String(m.source ?? '')) || DATA_SUBTYPES.includes(String(m.subType ?? ''));
  if (isData && !NOT_DATA_TYPES.includes(type)) return 'data';
  if (/^(image|video|audio)\//.test(type)) return 'media';
  return TYPE_TABS[type] ?? 'file';
}

// Records the panel never lists: pre-check helpers and the parts of an imported skill other than
// its manifest.
export function isListed(r: Pick<ResourceRecord, 'metadata'>): boolean {
  const m = parseMeta(r.metadata);
  if (m.sourceType === 'preCheck' || m.belongToSkill || m.hidden === true) return false;
  if (m.source === 'SKILL_IMPORT' && m.isSkillManifest !== true) return false;
  return true;
}

export const IGNORED_NAMES = [
  'build.rs', 'cargo.lock', 'cargo.toml', 'package.json', 'pnpm-lock.yaml', 'yarn.lock', 'tsconfig.json', 'vite.config.ts', 'tailwind.config.js',
  'postcss.config.js', '.gitignore', '.npmrc', '.editorconfig', '.ds_store', 'thumbs.db',
];
export function isIgnoredName(name: string): boolean {
  const n = name.toLowerCase();
  return n.startsWith('.') || IGNORED_NAMES.includes(n);
}

const EXT_TYPES: [string[], string][] = [
  [['jpg', 'jpeg', 'png', 'gif', 'svg', 'webp', 'bmp'], 'image'],
  [['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv'], 'video'],
  [['mp3', 'wav', 'aac', 'm4a', 'flac'], 'music'],
  [['pdf'], 'pdf'],
  [['epub'], 'epub'],
  [['doc', 'docx'], 'word'],
  [['xls', 'xlsx', 'csv'], 'excel'],
  [['md', 'markdown'], 'markdown'],
  [['txt'], 'txt'],
  [['ppt', 'pptx'], 'ppt'],
  [['json'], 'json'],
  [['py', 'js', 'ts', 'html', 'css', 'sql', 'rs', 'go'], 'code'],
];
// On this system programs are executables, launchers, self-contained images and shell scripts.
const APP_EXTENSIONS = ['exe', 'lnk', 'app', 'desktop', 'appimage', 'sh'];
export const LOCAL_APP = '本地应用程序';

export interface DetectedType {
  type: string;
  subType?: string;
}

// The type of an imported file by its extension, its MIME type as a second hint, and (for a
// program without an extension) its executable bit.
export function detectFileType(path: string, options: { mime?: string; executable?: boolean } = {}): DetectedType {
  const ext = extensionOf(fileNameOf(path));
  if (APP_EXTENSIONS.includes(ext)) return { type: 'application', subType: LOCAL_APP };
  for (const [exts, type] of EXT_TYPES) if (exts.includes(ext)) return { type };
  const mime = String(options.mime ?? '').toLowerCase();
  if (mime.startsWith('image/')) return { type: 'image' };
  if (mime.startsWith('video/')) return { type: 'video' };
  if (mime.startsWith('audio/')) return { type: 'music' };
  if (options.executable) return { type: 'application', subType: LOCAL_APP };
  return { type: 'file' };
}

export interface TypeLook {
  icon: string;
  color: string;
  tag: string;
  description: string;
}
const LOOKS: Record<string, TypeLook> = {
  image: { icon: 'ph:image', color: 'text-pink-400', tag: 'IMG', description: '图片素材' },
  video: { icon: 'ph:film-strip', color: 'text-purple-400', tag: 'VIDEO', description: '视频素材' },
  music: { icon: 'ph:music-notes', color: 'text-fuchsia-400', tag: 'AUDIO', description: '音频素材' },
  audio: { icon: 'ph:music-notes', color: 'text-fuchsia-400', tag: 'AUDIO', description: '音频素材' },
  pdf: { icon: 'ph:file-pdf', color: 'text-red-400', tag: 'PDF', description: 'PDF 文档' },
  epub: { icon: 'ph:book-open', color: 'text-amber-400', tag: 'EPUB', description: '电子书' },
  word: { icon: 'ph:file-doc', color: 'text-blue-400', tag: 'DOC', description: 'Word 文档' },
  excel: { icon: 'ph:file-xls', color: 'text-green-400', tag: 'XLS', description: '表格数据' },
  markdown: { icon: 'ph:file-md', color: 'text-slate-300', tag: 'MD', description: 'Markdown 文档' },
  txt: { icon: 'ph:file-text', color: 'text-slate-300', tag: 'TXT', description: '文本文件' },
  ppt: { icon: 'ph:file-ppt', color: 'text-orange-400', tag: 'PPT', description: '演示文稿' },
  json: { icon: 'ph:brackets-curly', color: 'text-yellow-400', tag: 'JSON', description: 'JSON 数据' },
  code: { icon: 'ph:code', color: 'text-cyan-400', tag: 'CODE', description: '代码文件' },
  application: { icon: 'ph:app-window', color: 'text-indigo-400', tag: 'APP', description: '应用程序' },
  app: { icon: 'ph:app-window', color: 'text-indigo-400', tag: 'APP', description: '应用程序' },
  url: { icon: 'ph:link', color: 'text-sky-400', tag: 'URL', description: '网址与接口' },
  link: { icon: 'ph:link', color: 'text-sky-400', tag: 'URL', description: '网址与接口' },
  folder: { icon: 'ph:folder-simple', color: 'text-amber-500', tag: 'DIR', description: '文件夹' },
  logic: { icon: 'ph:git-merge', color: 'text-emerald-400', tag: 'LOGIC', description: '逻辑组件' },
  kb: { icon: 'ph:books', color: 'text-violet-400', tag: 'KB', description: '知识库' },
  skill: { icon: 'ph:lightning', color: 'text-yellow-300', tag: 'SKILL', description: '技能' },
  data: { icon: 'ph:database', color: 'text-teal-400', tag: 'DATA', description: '数据容器' },
};
const FILE_LOOK: TypeLook = { icon: 'ph:file', color: 'text-slate-400', tag: 'FILE', description: '资源文件' };
export const lookOf = (type: string): TypeLook => LOOKS[String(type ?? '').toLowerCase()] ?? FILE_LOOK;

const URL_ICONS: Record<string, string> = { 网址: 'ph:globe', 邮箱: 'ph:envelope', 数据接口: 'ph:plugs-connected', MCP服务器: 'ph:hard-drives' };

export interface ResourceView {
  id: string;
  name: string;
  type: string;
  content_path: string;
  metadata: Record<string, unknown>;
  variable: string;
  overlayText?: unknown;
  overlayBg?: unknown;
  icon?: unknown;
  color?: unknown;
  url: string;
  typeIcon: string;
  typeColor: string;
  typeTag: string;
  thumbnail?: string;
  duration?: string;
  tab: TabId;
}

export function viewOf(r: ResourceRecord, dataRoot: string | null): ResourceView {
  const m = { ...parseMeta(r.metadata) };
  if (r.node_id) m.nodeId = r.node_id;
  const look = lookOf(r.type);
  const path = r.path ?? '';
  const absolute = path && !/^[a-z][a-z0-9+.-]*:/i.test(path) && !path.startsWith('/') && dataRoot ? joinPath(dataRoot, path) : path;
  const url = absolute || (typeof m.url === 'string' ? m.url : '');
  const tab = tabOf(r);
  const view: ResourceView = {
    id: r.id,
    name: r.name ?? '',
    type: r.type,
    content_path: path,
    metadata: m,
    variable: typeof m.variable === 'string' && m.variable ? m.variable : '$ASSET_' + r.id.slice(0, 5).toUpperCase(),
    overlayText: m.overlayText,
    overlayBg: m.overlayBg,
    icon: m.icon,
    color: m.color,
    url,
    typeIcon: tab === 'url' && typeof m.subType === 'string' && URL_ICONS[m.subType] ? URL_ICONS[m.subType] : look.icon,
    typeColor: look.color,
    typeTag: look.tag,
    tab,
  };
  if (tab === 'media') {
    view.thumbnail = url;
    view.duration = typeof m.duration === 'string' && m.duration ? m.duration : '00:00';
  }
  return view;
}

// The output container every interaction or script application has in its flow.
export function outputContainerFields(app: { id: string; name: string | null }, kind: 'app' | 'script') {
  const bare = String(app.name ?? '').replace(/^(应用|脚本)\s*[：:]\s*/, '').trim();
  const appName = bare || (kind === 'app' ? '未命名应用' : '未命名脚本');
  return {
    type: 'data',
    name: (kind === 'app' ? '应用：' : '脚本：') + appName,
    metadata: {
      source: kind === 'app' ? '应用输出' : '脚本输出',
      subType: kind === 'app' ? 'app_output' : 'script_output',
      sourceAppId: app.id,
      sourceAppName: appName,
      variable: (kind === 'app' ? '$APP_' : '$SCRIPT_') + app.id.slice(0, 8).toUpperCase(),
    },
  };
}

// A search over the name and every text of the metadata, ignoring case.
export function matchesSearch(r: Pick<ResourceRecord, 'name' | 'metadata'>, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  if (String(r.name ?? '').toLowerCase().includes(q)) return true;
  let meta = '';
  try {
    meta = JSON.stringify(parseMeta(r.metadata));
  } catch {
    meta = '';
  }
  return meta.toLowerCase().includes(q);
}

// The condition editor's test: the condition against a typed sample (a node status for "应用",
// a date "YYYY-MM-DD" or time "HH:MM" for "时间", the value for "数据"), inverted by `returnType`.
export function sampleCondition(meta: Record<string, unknown>, sample: string): boolean {
  const cond = String(meta.condition ?? '');
  const target = String(meta.targetValue ?? '');
  let raw = false;
  if (meta.variableType === '数据') raw = compareData(sample, cond, target);
  else if (meta.variableType === '应用') {
    const want = target || 'success';
    raw = sample === want || (want === 'fail' && sample === 'failed');
  } else if (meta.variableType === '时间') {
    const key = meta.variableId === 'time' ? minutesOf : (t: unknown) => localDate(t)?.getTime() ?? null;
    const a = key(sample);
    const b = key(target);
    if (a !== null && b !== null) raw = cond.includes('之前') ? a < b : cond.includes('之后') ? a > b : a === b;
  }
  return meta.returnType === 'False' ? !raw : raw;
}

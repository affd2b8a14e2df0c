// Resource and file types: how each is shown (icon, colour, tag, description) and the type of an
// imported file from its name.

export interface FileTypeEntry {
  icon: string; // "ph:<name>" (empty: the type is shown as text)
  color: string; // a colour class, see COLOR_CLASSES
  tag: string;
  description: string;
}

const e = (icon: string, color: string, tag: string, description: string): FileTypeEntry => ({ icon, color, tag, description });

export const FILE_TYPES: Readonly<Record<string, FileTypeEntry>> = {
  pdf: e('ph:file-pdf', 'text-red-500', 'PDF', 'PDF 文档'),
  word: e('ph:file-doc', 'text-blue-500', 'DOC', 'Word 文档'),
  docx: e('ph:file-doc', 'text-blue-500', 'DOCX', 'Word 文档'),
  excel: e('ph:file-xls', 'text-green-500', 'XLS', 'Excel 表格'),
  csv: e('ph:file-csv', 'text-green-600', 'CSV', 'CSV 表格'),
  ppt: e('ph:file-ppt', 'text-orange-500', 'PPT', 'PowerPoint 演示文稿'),
  pptx: e('ph:file-ppt', 'text-orange-500', 'PPTX', 'PowerPoint 演示文稿'),
  markdown: e('ph:file-md', 'text-slate-500', 'MD', 'Markdown 文档'),
  md: e('ph:file-md', 'text-slate-500', 'MD', 'Markdown 文档'),
  txt: e('ph:file-text', 'text-gray-500', 'TXT', '文本文件'),
  json: e('ph:brackets-curly', 'text-yellow-500', 'JSON', 'JSON 数据'),
  xml: e('ph:code', 'text-teal-500', 'XML', 'XML 数据'),
  sql: e('ph:file-sql', 'text-sky-600', 'SQL', 'SQL 脚本'),
  code: e('ph:file-code', 'text-indigo-500', 'CODE', '代码文件'),
  py: e('ph:file-py', 'text-blue-600', 'PY', 'Python 脚本'),
  epub: e('ph:book-open', 'text-amber-600', 'EPUB', '电子书'),
  file: e('ph:file', 'text-gray-500', 'FILE', '文件'),
  image: e('ph:image', 'text-pink-500', 'IMG', '图片'),
  video: e('ph:file-video', 'text-purple-500', 'VIDEO', '视频'),
  audio: e('ph:music-notes', 'text-rose-500', 'AUDIO', '音频'),
  music: e('ph:music-notes', 'text-rose-500', 'MUSIC', '音频'),
  url: e('ph:globe', 'text-sky-500', 'URL', '网址'),
  link: e('ph:link', 'text-sky-500', 'LINK', '链接'),
  folder: e('ph:folder-simple', 'text-amber-500', 'DIR', '文件夹'),
  exe: e('ph:app-window', 'text-cyan-500', 'EXE', '本地应用程序'),
  lnk: e('ph:app-window', 'text-cyan-500', 'LNK', '快捷方式'),
  app: e('ph:app-window', 'text-cyan-500', 'APP', '应用组件'),
  application: e('ph:app-window', 'text-cyan-500', 'APP', '本地应用程序'),
  logic: e('ph:git-merge', 'text-violet-500', 'LOGIC', '逻辑组件'),
  skill: e('ph:lightning', 'text-yellow-500', 'SKILL', '技能'),
  kb: e('ph:books', 'text-emerald-500', 'KB', '知识库'),
  kb_doc: e('ph:books', 'text-emerald-500', 'KB', '知识库文档'),
  data: e('ph:database', 'text-blue-400', 'DATA', '数据容器'),
};

// The hex value of each colour class the table and the panels use.
export const COLOR_CLASSES: Readonly<Record<string, string>> = {
  'text-red-500': '#EF4444',
  'text-orange-500': '#F97316',
  'text-amber-500': '#F59E0B',
  'text-amber-600': '#D97706',
  'text-yellow-500': '#EAB308',
  'text-green-500': '#22C55E',
  'text-green-600': '#16A34A',
  'text-emerald-500': '#10B981',
  'text-teal-500': '#14B8A6',
  'text-cyan-500': '#06B6D4',
  'text-sky-500': '#0EA5E9',
  'text-sky-600': '#0284C7',
  'text-blue-400': '#60A5FA',
  'text-blue-500': '#3B82F6',
  'text-blue-600': '#2563EB',
  'text-indigo-500': '#6366F1',
  'text-violet-500': '#8B5CF6',
  'text-purple-500': '#A855F7',
  'text-pink-500': '#EC4899',
  'text-rose-500': '#F43F5E',
  'text-slate-500': '#64748B',
  'text-gray-500': '#6B7280',
};

export function fileTypeEntry(type: string | null | undefined): FileTypeEntry | undefined {
  if (!type) return undefined;
  const key = type.toLowerCase();
  return Object.hasOwn(FILE_TYPES, key) ? FILE_TYPES[key] : undefined;
}

// A colour class as a colour value: its hex value, or the current text colour for a class that
// is not known.
export function colorValue(color: string | null | undefined): string {
  return color && Object.hasOwn(COLOR_CLASSES, color) ? COLOR_CLASSES[color] : 'currentColor';
}

const BY_EXTENSION: Readonly<Record<string, string>> = {
  ...Object.fromEntries(['jpg', 'jpeg', 'png', 'gif', 'svg', 'webp', 'bmp'].map((x) => [x, 'image'])),
  ...Object.fromEntries(['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv'].map((x) => [x, 'video'])),
  ...Object.fromEntries(['mp3', 'wav', 'aac', 'm4a', 'flac'].map((x) => [x, 'music'])),
  pdf: 'pdf',
  epub: 'epub',
  doc: 'word',
  docx: 'word',
  xls: 'excel',
  xlsx: 'excel',
  csv: 'excel',
  md: 'markdown',
  markdown: 'markdown',
  txt: 'txt',
  ppt: 'ppt',
  pptx: 'ppt',
  json: 'json',
  ...Object.fromEntries(['py', 'js', 'ts', 'html', 'css', 'sql', 'rs', 'go'].map((x) => [x, 'code'])),
  ...Object.fromEntries(['exe', 'lnk', 'app'].map((x) => [x, 'application'])),
};

export interface DetectedType {
  type: string;
  subType?: string;
}

// The type of a file by its extension, the MIME type as a second hint.
export function detectFileType(name: string, mime?: string | null): DetectedType {
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  const ext = dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
  const type = Object.hasOwn(BY_EXTENSION, ext) ? BY_EXTENSION[ext] : undefined;
  if (type === 'application') return { type, subType: '本地应用程序' };
  if (type) return { type };
  const m = (mime ?? '').toLowerCase();
  if (m.startsWith('image/')) return { type: 'image' };
  if (m.startsWith('video/')) return { type: 'video' };
  if (m.startsWith('audio/')) return { type: 'music' };
  if (m === 'application/pdf') return { type: 'pdf' };
  if (m === 'application/json') return { type: 'json' };
  if (m === 'text/markdown') return { type: 'markdown' };
  if (m === 'text/plain') return { type: 'txt' };
  return { type: 'file' };
}

const IGNORED_NAMES = new Set([
  'build.rs',
  'cargo.lock',
  'cargo.toml',
  'package.json',
  'pnpm-lock.yaml',
  'yarn.lock',
  'tsconfig.json',
  'vite.config.ts',
  'tailwind.config.js',
  'postcss.config.js',
  '.gitignore',
  '.npmrc',
  '.editorconfig',
  '.ds_store',
  'thumbs.db',
]);

// Project and system files that are never imported as resources; every hidden name too.
export function isIgnoredName(name: string): boolean {
  const base = name.split(/[\\/]/).pop() ?? '';
  return base.startsWith('.') || IGNORED_NAMES.has(base.toLowerCase());
}

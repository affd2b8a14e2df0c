// File-operation skills over many files or a whole folder: batch delete, move and rename,
// organising by type, archives, watching a folder, folder summaries and launchers.
import type { UnlistenFn } from '../../api/bridge';
import type { SkillName } from '../catalogue';
import type { Listen } from '../interop/backend';
import { SkillCategory, errorMessage, type BuiltinSkill, type SkillParameters, type SkillRun } from '../types';
import type { SkillHost } from './host';
import {
  absolutePath,
  baseName,
  errorRecord,
  fileList,
  joinPath,
  listTree,
  namePattern,
  parentOf,
  readableSize,
  runOp,
  splitExtension,
  type TreeEntry,
} from './fs_paths';

const TAG = 'FileSkills';

export const ORGANIZE_CATEGORIES: [string, string[]][] = [
  ['图片', ['.jpg', '.jpeg', '.png', '.gif', '.bmp', '.svg', '.webp', '.ico', '.tiff']],
  ['文档', ['.pdf', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx', '.txt', '.md', '.csv', '.epub', '.rtf']],
  ['视频', ['.mp4', '.avi', '.mkv', '.mov', '.wmv', '.flv', '.webm']],
  ['音频', ['.mp3', '.wav', '.flac', '.aac', '.ogg', '.wma']],
  ['压缩包', ['.zip', '.rar', '.7z', '.tar', '.gz', '.bz2']],
  ['程序', ['.exe', '.msi', '.bat', '.ps1', '.cmd']],
  ['代码', ['.py', '.js', '.ts', '.java', '.cpp', '.c', '.rs', '.go', '.html', '.css', '.json', '.xml']],
];

export function categoryOf(name: string): string {
  const ext = splitExtension(name)[1].toLowerCase();
  return ORGANIZE_CATEGORIES.find(([, list]) => list.includes(ext))?.[0] ?? '其他';
}

// The new name of one file; `counter` is the template's number for it.
export function renamedName(name: string, p: Record<string, unknown>, counter: number): string {
  const [stem, ext] = splitExtension(name);
  let result = stem;
  if (typeof p.template === 'string' && p.template) {
    const hashes = (p.template.match(/#/g) ?? []).length;
    result = hashes ? p.template.replace(/#+/g, (run) => String(counter).padStart(run.length, '0')) : p.template + '_' + counter;
  } else {
    const replace = typeof p.replace === 'string' ? p.replace : '';
    if (typeof p.find === 'string' && p.find) result = result.split(p.find).join(replace);
    if (typeof p.regex === 'string' && p.regex) result = result.replace(new RegExp(p.regex, 'g'), replace);
    if (typeof p.prefix === 'string') result = p.prefix + result;
    if (typeof p.suffix === 'string') result = result + p.suffix;
  }
  return result + ext;
}

// One watcher per folder for the page: a folder is asked for once while some skill waits on it,
// and let go in the program when the last of them is done; the page's "fs-event" listener lives
// while some skill waits on it.
export class FolderWatches {
  private readonly started = new Map<string, { ready: Promise<void>; holders: number }>();
  private readonly waiting = new Set<(e: { path: string; kind: string }) => void>();
  private unlisten: Promise<UnlistenFn> | null = null;

  constructor(private readonly host: SkillHost, private readonly listen: Listen) {}

  get listeners(): number {
    return this.waiting.size;
  }

  // Resolves once the folder is watched, with the function that lets go of it.
  async watch(folder: string): Promise<() => void> {
    let entry = this.started.get(folder);
    if (!entry) {
      entry = { ready: this.host.invoke('cmd_watch_directory', { dirPath: folder }).then(() => undefined), holders: 0 };
      this.started.set(folder, entry);
    }
    const mine = entry;
    mine.holders++;
    try {
      await mine.ready;
    } catch (e) {
      if (this.started.get(folder) === mine) this.started.delete(folder);
      throw e;
    }
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--mine.holders > 0 || this.started.get(folder) !== mine) return;
      this.started.delete(folder);
      this.host.invoke('cmd_unwatch_directory', { dirPath: folder }).catch((e: unknown) => this.host.log.warn(TAG, '停止监听目录失败: ' + folder, e));
    };
  }

  // Calls `handler` with every change until the returned function is called.
  subscribe(handler: (e: { path: string; kind: string }) => void): () => void {
    this.waiting.add(handler);
    if (!this.unlisten) {
      this.unlisten = this.listen<{ path: string; kind: string }>('fs-event', (event) => {
        for (const h of [...this.waiting]) h(event.payload);
      });
    }
    return () => {
      if (!this.waiting.delete(handler) || this.waiting.size) return;
      const gone = this.unlisten;
      this.unlisten = null;
      void gone?.then((f) => f()).catch(() => {});
    };
  }
}

// Which of the requested kinds ("create", "modify", "delete") a watcher kind such as
// "Create(Any)" or "Modify(Name(To))" is; renames count as a create of the new name and a delete
// of the old.
function eventKind(kind: string): string {
  if (kind.startsWith('Create') || kind.includes('Name(To)')) return 'create';
  if (kind.startsWith('Remove') || kind.includes('Name(From)')) return 'delete';
  return 'modify';
}

function params(properties: SkillParameters['properties'], required: string[]): SkillParameters {
  return { type: 'object', properties, required };
}
const text = (description: string) => ({ type: 'string', description });
const flag = (description: string) => ({ type: 'boolean', description });

async function filesOf(host: SkillHost, dir: string, pattern: unknown, recursive: boolean, run?: SkillRun): Promise<TreeEntry[]> {
  const matches = namePattern(pattern);
  const { entries } = await listTree(host, dir, recursive ? 64 : 1, 100_000, run);
  return entries.filter((e) => !e.isDirectory && matches(e.name));
}

export interface BatchSkillDeps {
  listen?: Listen;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

export function fileBatchSkills(host: SkillHost, deps: BatchSkillDeps = {}): BuiltinSkill[] {
  const base = { category: SkillCategory.FILE_OPERATION, safetyLevel: 'safe' as const, priority: 60 };
  const watches = deps.listen ? new FolderWatches(host, deps.listen) : null;
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = deps.now ?? (() => Date.now());

  const moveOne = async (source: string, destination: string, run?: SkillRun) => {
    const out = await runOp(host, 'move_paths', { sources: [source], destination }, run);
    const r = ((out.results as Record<string, unknown>[] | undefined) ?? [])[0];
    if (!r || r.status !== 'ok') throw new Error(String(r?.error ?? 'move failed'));
    return String(r.destination);
  };

  return [
    {
      ...base,
      name: 'fs.batch_delete',
      safetyLevel: 'dangerous',
      description: '批量删除文件：给出 files 列表，或 sourceDir 加名称模式 pattern（如 "*.tmp"）。危险操作，执行前会请用户确认。',
      tags: ['批量删除', 'delete'],
      parameters: params({ files: { type: 'array', items: { type: 'string' } }, sourceDir: text('文件夹'), pattern: text('名称模式'), recursive: flag('含子文件夹') }, []),
      handler: async (p, _c, run) => {
        const files = fileList(p.files);
        if (!files.length && !p.sourceDir) return { status: 'error', message: '必须提供 files 数组或 sourceDir + pattern' };
        if (!files.length && !p.pattern) return { status: 'error', message: '使用 sourceDir 模式时必须同时提供 pattern' };
        const results: Record<string, unknown>[] = [];
        if (files.length) {
          for (const raw of files) {
            try {
              const file = absolutePath(raw, 'files', false);
              if ((await host.invoke('fs_exists', { path: file })) === false) {
                results.push({ file, status: 'not_found' });
                continue;
              }
              await host.invoke('fs_crud_delete', { path: file });
              results.push({ file, status: 'deleted' });
            } catch (e) {
              results.push({ file: raw, status: 'error', error: errorMessage(e) });
            }
          }
        } else {
          const dir = absolutePath(p.sourceDir, 'sourceDir', false);
          for (const entry of await filesOf(host, dir, p.pattern, p.recursive === true, run)) {
            try {
              await host.invoke('fs_crud_delete', { path: entry.path });
              results.push({ file: entry.path, name: entry.name, status: 'deleted' });
            } catch (e) {
              results.push({ file: entry.path, name: entry.name, status: 'error', error: errorMessage(e) });
            }
          }
        }
        const deletedCount = results.filter((r) => r.status === 'deleted').length;
        const failedCount = results.filter((r) => r.status === 'error').length;
        return { status: failedCount ? 'partial' : 'success', totalFound: results.length, deletedCount, failedCount, results };
      },
    },
    {
      ...base,
      name: 'fs.batch_move',
      description: '把多个文件移动或复制（operation "copy"）到目标文件夹 targetDir；同名文件不覆盖，改用 "名称 (2)"。',
      tags: ['批量移动', '批量复制', 'move'],
      parameters: params({ targetDir: text('目标文件夹'), files: { type: 'array', items: { type: 'string' } }, sourceDir: text('源文件夹'), pattern: text('名称模式'), operation: { type: 'string', enum: ['move', 'copy'] } }, ['targetDir']),
      handler: async (p, _c, run) => {
        const operation = String(p.operation ?? 'move').toLowerCase() === 'copy' ? 'copy' : 'move';
        const verb = operation === 'copy' ? '复制' : '移动';
        try {
          const targetDir = absolutePath(p.targetDir, 'targetDir');
          let files = fileList(p.files).map((f) => absolutePath(f, 'files'));
          if (!files.length && !p.sourceDir) return { status: 'error', message: '必须提供 files 数组或 sourceDir 参数' };
          if (!files.length) files = (await filesOf(host, absolutePath(p.sourceDir, 'sourceDir'), p.pattern, false, run)).map((e) => e.path);
          const out = files.length
            ? await runOp(host, operation + '_paths', { sources: files, destination: targetDir, intoFolder: true }, run)
            : { results: [] };
          const details = ((out.results as Record<string, unknown>[]) ?? []).map((r) =>
            r.status === 'ok' ? { file: r.source, status: 'ok', destination: r.destination } : { file: r.source, status: 'error', error: r.error },
          );
          const successCount = details.filter((d) => d.status === 'ok').length;
          return { status: successCount === details.length ? 'success' : 'partial', operation, targetDir, totalFiles: details.length, successCount, failCount: details.length - successCount, details };
        } catch (e) {
          return { status: 'error', error: errorMessage(e), message: '批量' + verb + '失败' };
        }
      },
    },
    {
      ...base,
      name: 'fs.batch_rename',
      description: '批量重命名：prefix/suffix、find+replace、regex+replace，或模板 template（# 为序号，如 photo_### → photo_001）。dryRun 只预览。',
      tags: ['批量重命名', 'rename'],
      parameters: params(
        {
          files: { type: 'array', items: { type: 'string' } },
          sourceDir: text('文件夹'),
          pattern: text('名称模式，默认 *'),
          prefix: text('前缀'),
          suffix: text('后缀'),
          find: text('查找'),
          replace: text('替换为'),
          regex: text('正则'),
          template: text('模板'),
          startNumber: { type: 'number', description: '起始序号，默认 1' },
          dryRun: flag('只预览'),
        },
        [],
      ),
      handler: async (p, _c, run) => {
        const given = fileList(p.files);
        if (!given.length && !p.sourceDir) return { status: 'error', message: '必须提供 files 数组或 sourceDir 参数' };
        if (!['prefix', 'suffix', 'find', 'regex', 'template'].some((k) => typeof p[k] === 'string' && p[k] !== '')) {
          return { status: 'error', message: '必须提供至少一种重命名方式: prefix/suffix, find+replace, regex+replace, 或 template' };
        }
        let files: string[];
        if (given.length) {
          files = [];
          for (const f of given) {
            const path = absolutePath(f, 'files');
            if ((await host.invoke('fs_exists', { path })) !== false) files.push(path);
          }
        } else {
          files = (await filesOf(host, absolutePath(p.sourceDir, 'sourceDir'), p.pattern ?? '*', false, run)).map((e) => e.path);
        }
        const dryRun = p.dryRun === true;
        let counter = typeof p.startNumber === 'number' ? Math.floor(p.startNumber) : 1;
        const details: Record<string, unknown>[] = [];
        // Names taken in each folder, including what this batch renames to.
        const taken = new Map<string, Set<string>>();
        for (const file of files) {
          const folder = parentOf(file);
          const oldName = baseName(file);
          const newName = renamedName(oldName, p, counter);
          if (typeof p.template === 'string' && p.template) counter++;
          const d = { file, oldName, newName };
          if (newName === oldName) {
            details.push({ ...d, status: 'unchanged' });
            continue;
          }
          if (!taken.has(folder)) {
            const { entries } = await listTree(host, folder, 1, 100_000, run);
            taken.set(folder, new Set(entries.map((e) => e.name)));
          }
          const names = taken.get(folder)!;
          if (names.has(newName)) {
            details.push({ ...d, status: 'conflict' });
            continue;
          }
          if (dryRun) {
            names.add(newName);
            details.push({ ...d, status: 'preview' });
            continue;
          }
          try {
            const moved = await moveOne(file, joinPath(folder, newName), run);
            names.delete(oldName);
            names.add(baseName(moved));
            details.push({ ...d, newName: baseName(moved), status: 'renamed' });
          } catch (e) {
            details.push({ ...d, status: 'error', error: errorMessage(e) });
          }
        }
        const count = (...s: string[]) => details.filter((d) => s.includes(String(d.status))).length;
        const failedCount = count('error');
        return { status: failedCount ? 'partial' : 'success', dryRun, totalFiles: files.length, renamedCount: count('renamed', 'preview'), skippedCount: count('unchanged', 'conflict'), failedCount, details };
      },
    },
    {
      ...base,
      name: 'fs.organize',
      _timeoutMs: 30_000,
      description: '按文件类型整理文件夹：把其中的文件移入 图片、文档、视频、音频、压缩包、程序、代码、其他 子文件夹；同名不覆盖。dryRun 只预览。',
      tags: ['整理', '归类', 'organize'],
      parameters: params({ directory: text('文件夹的绝对路径'), dryRun: flag('只预览') }, ['directory']),
      handler: async (p, _c, run) => {
        try {
          const directory = absolutePath(p.directory, 'directory');
          const dryRun = p.dryRun === true;
          const files = await filesOf(host, directory, '*', false, run);
          const categories: Record<string, { count: number; files: string[] }> = {};
          let movedCount = 0;
          let skippedCount = 0;
          for (const f of files) {
            const category = categoryOf(f.name);
            const c = (categories[category] ??= { count: 0, files: [] });
            c.count++;
            if (c.files.length < 10) c.files.push(f.name);
            if (dryRun) continue;
            try {
              const out = await runOp(host, 'move_paths', { sources: [f.path], destination: joinPath(directory, category), intoFolder: true }, run);
              if (out.status === 'success') movedCount++;
              else skippedCount++;
            } catch (e) {
              host.log.warn(TAG, '移动失败: ' + f.path + ': ' + errorMessage(e));
              skippedCount++;
            }
          }
          const k = Object.keys(categories).length;
          return {
            status: 'success',
            directory,
            dryRun,
            totalFiles: files.length,
            movedCount,
            skippedCount,
            categories,
            message: dryRun ? '预览模式：共 ' + files.length + ' 个文件可分为 ' + k + ' 个类别' : '整理完成：移动 ' + movedCount + ' 个文件到 ' + k + ' 个分类文件夹',
          };
        } catch (e) {
          return errorRecord(e, '文件整理失败: ');
        }
      },
    },
    archiveSkill(host, 'fs.compress', 'compress', 120_000, '压缩失败: ', {
      description: '把文件或文件夹压缩为 zip（或按 outputPath 的扩展名）；已有压缩包不被覆盖，除非 overwrite。',
      tags: ['压缩', 'zip', 'compress'],
      parameters: params({ sourcePath: text('源路径'), outputPath: text('压缩包路径'), overwrite: flag('覆盖已有压缩包') }, ['sourcePath']),
    }),
    archiveSkill(host, 'fs.decompress', 'decompress', 120_000, '解压失败: ', {
      description: '解压压缩包（zip、7z、tar、gz、rar 等）到 outputDir 或同名文件夹；已有文件不被覆盖。',
      tags: ['解压', 'unzip', 'decompress'],
      parameters: params({ archivePath: text('压缩包路径'), outputDir: text('解压到的文件夹') }, ['archivePath']),
    }),
    archiveSkill(host, 'fs.list_archive', 'list_archive', 30_000, '查看压缩包失败: ', {
      description: '列出压缩包内的文件（不解压），最多显示 200 项。',
      tags: ['压缩包', '查看', 'list'],
      parameters: params({ archivePath: text('压缩包路径') }, ['archivePath']),
    }),
    {
      ...base,
      name: 'fs.watch_dir',
      _timeoutMs: 35_000,
      description: '等待文件夹中出现变化（create/modify/delete），最多等待 30 秒。',
      tags: ['监听', '等待', 'watch'],
      parameters: params({ directory: text('文件夹'), events: { type: 'array', items: { type: 'string' } }, pattern: text('名称模式'), timeoutMs: { type: 'number', description: '等待毫秒数，最多 30000' } }, ['directory']),
      handler: async (p, _c, run) => {
        const directory = absolutePath(p.directory, 'directory', false).replace(/(.)\/+$/, '$1');
        const t = Math.min(typeof p.timeoutMs === 'number' && p.timeoutMs > 0 ? p.timeoutMs : 15_000, 30_000);
        const events = Array.isArray(p.events) && p.events.length ? p.events.map((e) => String(e).toLowerCase()) : ['create'];
        const matches = namePattern(p.pattern);
        const timeout = { status: 'timeout', detected: false, changes: [], message: '等待 ' + t + 'ms 后未检测到 [' + events.join(', ') + '] 事件，目录: ' + directory };
        let release: () => void;
        try {
          if (!watches) throw new Error('no event listener');
          release = await watches.watch(directory);
        } catch (e) {
          host.log.warn(TAG, 'cmd_watch_directory 不可用 (' + errorMessage(e) + ')，降级到轮询模式');
          return poll(host, directory, t, sleep, now, run);
        }
        const prefix = directory === '/' ? '/' : directory + '/';
        return new Promise((resolve) => {
          let done = false;
          const finish = (value: unknown) => {
            if (done) return;
            done = true;
            clearTimeout(timer);
            stop();
            release();
            run?.signal.removeEventListener('abort', onAbort);
            resolve(value);
          };
          const stop = watches.subscribe((e) => {
            if (!e.path.startsWith(prefix) || !events.includes(eventKind(e.kind)) || !matches(baseName(e.path))) return;
            finish({ status: 'success', detected: true, changes: [e], message: '检测到 1 个文件变化: ' + e.path, method: 'watcher' });
          });
          const timer = setTimeout(() => finish(timeout), t);
          const onAbort = () => finish(timeout);
          run?.signal.addEventListener('abort', onAbort);
        });
      },
    },
    {
      ...base,
      name: 'fs.folder_summary',
      _timeoutMs: 30_000,
      description: '分析文件夹：文件数、子文件夹数、总大小、类型分布、最大和最近修改的文件、目录树。',
      tags: ['文件夹', '分析', '概览', 'summary'],
      parameters: params({ directory: text('文件夹'), maxDepth: { type: 'number', description: '默认 3，最多 5' }, maxItems: { type: 'number', description: '默认 200，最多 500' } }, ['directory']),
      handler: async (p, _c, run) => folderSummary(host, p, run),
    },
    {
      ...base,
      name: 'fs.create_shortcut',
      description: '为文件或程序创建桌面快捷方式（启动器），location 为 "Desktop"/"桌面" 或一个文件夹；同名不覆盖。',
      tags: ['快捷方式', '桌面', 'shortcut'],
      parameters: params({ targetPath: text('目标路径'), shortcutName: text('名称（不含扩展名）'), location: text('位置') }, ['targetPath', 'shortcutName']),
      handler: async (p, _c, run) => {
        const location = typeof p.location === 'string' && p.location ? p.location : 'Desktop';
        const args: Record<string, unknown> = { targetPath: absolutePath(p.targetPath, 'targetPath'), shortcutName: String(p.shortcutName ?? ''), location };
        if (location !== 'Desktop' && location !== '桌面') args.location = absolutePath(location, 'location');
        try {
          return await runOp(host, 'create_launcher', args, run);
        } catch (e) {
          throw new Error('创建快捷方式失败: ' + errorMessage(e));
        }
      },
    },
  ];
}

// A skill answered by one native archive op: its path parameters made absolute, the others passed
// on, a failure answered as an error record.
function archiveSkill(
  host: SkillHost,
  name: SkillName,
  op: string,
  timeoutMs: number,
  prefix: string,
  more: Pick<BuiltinSkill, 'description' | 'tags' | 'parameters'>,
): BuiltinSkill {
  const keys = Object.keys(more.parameters.properties);
  return {
    name,
    category: SkillCategory.FILE_OPERATION,
    safetyLevel: 'safe',
    priority: 60,
    _timeoutMs: timeoutMs,
    ...more,
    handler: async (p, _c, run) => {
      try {
        const args: Record<string, unknown> = {};
        for (const key of keys) {
          const v = p[key];
          if (v === undefined || v === null || v === '') continue;
          args[key] = more.parameters.properties[key].type === 'string' ? absolutePath(v, key) : v === true;
        }
        return await runOp(host, op, args, run);
      } catch (e) {
        return errorRecord(e, prefix);
      }
    },
  };
}

async function poll(host: SkillHost, directory: string, t: number, sleep: (ms: number) => Promise<void>, now: () => number, run?: SkillRun) {
  const snapshot = async () => {
    try {
      const { entries } = await listTree(host, directory, 1, 100_000, run);
      return JSON.stringify(entries.map((e) => [e.name, e.mtimeMs, e.size]));
    } catch {
      return '[]';
    }
  };
  const start = now();
  const first = await snapshot();
  while (now() - start < t && !run?.signal.aborted) {
    await sleep(500);
    if ((await snapshot()) !== first) {
      return { status: 'success', detected: true, method: 'polling', changes: [{ path: directory, type: 'change' }], message: '检测到目录变化（轮询模式，耗时 ' + (now() - start) + 'ms）' };
    }
  }
  return { status: 'timeout', detected: false, changes: [], message: '轮询 ' + t + 'ms 后未检测到变化，目录: ' + directory };
}

async function folderSummary(host: SkillHost, p: Record<string, unknown>, run?: SkillRun) {
  const clamp = (v: unknown, d: number, max: number) => (typeof v === 'number' && v >= 1 ? Math.min(Math.floor(v), max) : d);
  const maxDepth = clamp(p.maxDepth, 3, 5);
  const maxItems = clamp(p.maxItems, 200, 500);
  let directory: string;
  let items: TreeEntry[];
  try {
    directory = absolutePath(p.directory, 'directory').replace(/(.)\/+$/, '$1');
    items = (await listTree(host, directory, maxDepth, maxItems, run)).entries;
  } catch {
    return { status: 'error', message: 'Path not found: ' + String(p.directory ?? '') };
  }
  try {
    const files = items.filter((e) => !e.isDirectory);
    const folders = items.filter((e) => e.isDirectory);
    const byExt = new Map<string, number>();
    for (const f of files) {
      const ext = splitExtension(f.name)[1].toLowerCase() || '(none)';
      byExt.set(ext, (byExt.get(ext) ?? 0) + 1);
    }
    const totalSizeBytes = files.reduce((s, f) => s + (f.size ?? 0), 0);
    const tree: string[] = [];
    const children = new Map<string, TreeEntry[]>();
    for (const e of items) {
      const parent = parentOf(e.path);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent)!.push(e);
    }
    const walk = (folder: string, level: number) => {
      const indent = '    '.repeat(level);
      const list = [...(children.get(folder) ?? [])].sort((a, b) =>
        a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : a.name < b.name ? 1 : a.name > b.name ? -1 : 0,
      );
      for (const e of list) {
        if (tree.length >= maxItems) {
          tree.push(indent + '... (truncated)');
          return;
        }
        tree.push(indent + (e.isDirectory ? '[D] ' + e.name : '    ' + e.name + ' (' + readableSize(e.size ?? 0) + ')'));
        if (e.isDirectory && level + 1 < maxDepth) walk(e.path, level + 1);
      }
    };
    walk(directory, 0);
    const top = items.filter((e) => e.depth === 1).slice(0, 50);
    const totalSizeReadable = readableSize(totalSizeBytes);
    return {
      status: 'success',
      directory,
      fileCount: files.length,
      folderCount: folders.length,
      topLevelFolders: top.filter((e) => e.isDirectory).length,
      topLevelFiles: top.filter((e) => !e.isDirectory).length,
      totalSizeBytes,
      totalSizeReadable,
      typeDistribution: [...byExt].sort((a, b) => b[1] - a[1]).map(([extension, count]) => ({ extension, count })),
      largestFiles: [...files].sort((a, b) => (b.size ?? 0) - (a.size ?? 0)).slice(0, 5).map((f) => ({ name: f.name, path: f.path, size: readableSize(f.size ?? 0) })),
      recentFiles: [...files].sort((a, b) => b.mtimeMs - a.mtimeMs).slice(0, 5).map((f) => ({ name: f.name, path: f.path, modifiedAt: f.modifiedAt })),
      tree: tree.join('\n'),
      truncated: items.length >= maxItems,
      message: 'Folder: ' + files.length + ' files, ' + folders.length + ' subfolders, ' + totalSizeReadable,
    };
  } catch (e) {
    return errorRecord(e, '文件夹分析失败: ');
  }
}

// File-operation skills: reading, writing, copying, moving and looking at single files and folders.
import { SkillCategory, errorMessage, type BuiltinSkill, type SkillParameters } from '../types';
import type { SkillHost } from './host';
import { readDocument } from './fs_read';
import { absolutePath, baseName, errorRecord, listTree, namePattern, parentOf, runOp, splitExtension } from './fs_paths';

const TAG = 'FileSkills';

const ARCHIVES = new Set(['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2']);

function params(properties: SkillParameters['properties'], required: string[]): SkillParameters {
  return { type: 'object', properties, required };
}

const text = (description: string) => ({ type: 'string', description });

export function fileSkills(host: SkillHost): BuiltinSkill[] {
  const base = { category: SkillCategory.FILE_OPERATION, safetyLevel: 'safe' as const, priority: 60 };

  // The entry of one path as its parent folder lists it; undefined when there is none.
  const entryOf = async (path: string) => {
    const { entries } = await listTree(host, parentOf(path), 1, 100_000);
    const name = baseName(path);
    return entries.find((e) => e.name === name);
  };

  return [
    {
      ...base,
      name: 'fs.search',
      description: '在指定目录下按名称搜索文件（不区分大小写），如 ".pdf" 或 "报告"。参数 directory 为绝对路径。',
      tags: ['搜索', '查找', '文件', 'search'],
      examples: [{ userSays: '在 /home/me/文档 找报告', params: { directory: '/home/me/文档', pattern: '报告' } }],
      parameters: params({ directory: text('搜索的目录（绝对路径）'), pattern: text('名称模式'), maxDepth: { type: 'number', description: '最大深度' } }, ['directory']),
      handler: async (p) => {
        const directory = absolutePath(p.directory, 'directory', false);
        const pattern = typeof p.pattern === 'string' && p.pattern !== '' ? p.pattern : null;
        const args: { directory: string; pattern?: string; maxDepth?: number } = { directory };
        if (pattern) args.pattern = pattern;
        if (typeof p.maxDepth === 'number') args.maxDepth = p.maxDepth;
        const found = await host.invoke('fs_search', args);
        const entries = Array.isArray(found) ? found : [];
        return { entries, count: entries.length, directory, pattern };
      },
    },
    {
      ...base,
      name: 'fs.write',
      description: '把文本内容写入文件（覆盖该文件）。参数 path 为绝对路径，content 为内容。',
      tags: ['写入', '保存', 'write'],
      parameters: params({ path: text('文件的绝对路径'), content: text('要写入的内容') }, ['path', 'content']),
      handler: async (p) => {
        const path = absolutePath(p.path, 'path', false);
        await host.invoke('fs_crud_write', { path, content: String(p.content ?? '') });
        return { success: true, path, message: '文件已保存: ' + path };
      },
    },
    {
      ...base,
      name: 'fs.read',
      _timeoutMs: 120_000,
      description: '读取文件内容。文本文件直接读取；压缩包请用 fs.list_archive 或 fs.decompress。参数 path 为绝对路径。',
      tags: ['读取', '打开', 'read'],
      parameters: params({ path: text('文件的绝对路径'), sheetName: text('Excel 的 Sheet 名'), maxRows: { type: 'number', description: '最多行数' } }, ['path']),
      handler: async (p) => {
        const raw = typeof p.path === 'string' ? p.path.trim() : '';
        if (!raw) return { status: 'error', content: null, message: '文件路径为空，无法读取。可能是前置搜索步骤未找到匹配的文件。' };
        const path = absolutePath(raw, 'path', false);
        const ext = splitExtension(baseName(path))[1].slice(1).toLowerCase();
        if (ARCHIVES.has(ext)) {
          return {
            status: 'error',
            content: null,
            format: 'archive',
            archiveType: ext,
            message: '"' + path + '" 是 ' + ext.toUpperCase() + ' 压缩包，无法直接读取内容。请使用 fs.list_archive 查看压缩包内的文件列表，或使用 fs.decompress 解压后再读取。',
          };
        }
        if (host.files) {
          const document = await readDocument(host, host.files, path, ext, p);
          if (document) return document;
        }
        const content = String(await host.invoke('fs_crud_read', { path }));
        return { status: 'success', content, format: 'text', filePath: path, message: '文本解析完成 (' + content.length + ' 字符)' };
      },
    },
    {
      ...base,
      name: 'fs.delete',
      description: '删除指定路径的文件或文件夹（文件夹连同其内容）。危险操作：执行前系统会请用户确认。参数 path 为绝对路径。',
      safetyLevel: 'dangerous',
      tags: ['删除', '文件', 'delete'],
      examples: [{ userSays: '删除 /home/me/旧报告.docx', params: { path: '/home/me/旧报告.docx' } }],
      parameters: params({ path: text('要删除的文件或文件夹的绝对路径') }, ['path']),
      handler: async (p) => {
        let path: string;
        try {
          path = absolutePath(p.path, 'path', false);
        } catch (e) {
          return errorRecord(e, '删除失败: ', { path: String(p.path ?? '') });
        }
        try {
          if ((await host.invoke('fs_exists', { path })) === false) {
            return { status: 'skipped', path, message: '目标文件或目录不存在，可能已被删除: ' + path };
          }
        } catch (e) {
          host.log.warn(TAG, '检查路径是否存在失败，继续删除: ' + path, e);
        }
        try {
          await host.invoke('fs_crud_delete', { path });
          return { status: 'success', path, message: '已成功删除: ' + path };
        } catch (e) {
          return errorRecord(e, '删除失败: ', { path });
        }
      },
    },
    ...(['copy', 'move'] as const).map(
      (kind): BuiltinSkill => ({
        ...base,
        name: `fs.${kind}`,
        description:
          (kind === 'copy' ? '复制' : '移动') +
          '文件或文件夹到目标位置；目标已存在时不覆盖，改用 "名称 (2)"。参数 source、destination 为绝对路径。',
        tags: kind === 'copy' ? ['复制', 'copy'] : ['移动', 'move'],
        parameters: params({ source: text('源路径'), destination: text('目标路径或目标文件夹') }, ['source', 'destination']),
        handler: async (p, _c, run) => {
          const source = absolutePath(p.source, 'source');
          const destination = absolutePath(p.destination, 'destination');
          const out = await runOp(host, kind + '_paths', { sources: [source], destination }, run);
          const r = ((out.results as Record<string, unknown>[] | undefined) ?? [])[0];
          if (!r || r.status !== 'ok') throw new Error(String(r?.error ?? out.message ?? kind + ' failed'));
          return { status: 'success', source, destination: String(r.destination) };
        },
      }),
    ),
    {
      ...base,
      name: 'fs.info',
      description: '查看文件或文件夹的信息：大小（文件夹为其下所有文件之和）、修改时间、扩展名。参数 path 为绝对路径。',
      tags: ['信息', '属性', 'info'],
      parameters: params({ path: text('绝对路径') }, ['path']),
      handler: async (p, _c, run) => {
        const path = absolutePath(p.path);
        const entry = await entryOf(path);
        if (!entry) throw new Error('Path not found: ' + path);
        let size = entry.size ?? 0;
        if (entry.isDirectory) {
          const { entries } = await listTree(host, path, 64, 100_000, run);
          size = entries.reduce((sum, e) => sum + (e.isDirectory ? 0 : (e.size ?? 0)), 0);
        }
        return {
          name: entry.name,
          fullPath: entry.path,
          isDirectory: entry.isDirectory,
          size,
          modifiedAt: entry.modifiedAt,
          extension: entry.isDirectory ? '' : splitExtension(entry.name)[1],
        };
      },
    },
    {
      ...base,
      name: 'fs.exists',
      description: '检查文件或文件夹是否存在。参数 path 为绝对路径。',
      tags: ['存在', '检查', 'exists'],
      parameters: params({ path: text('绝对路径') }, ['path']),
      handler: async (p) => {
        const path = absolutePath(p.path);
        try {
          const entry = await entryOf(path);
          return { exists: !!entry, type: entry ? (entry.isDirectory ? 'directory' : 'file') : null, path };
        } catch (e) {
          host.log.warn(TAG, '检查路径失败（返回 exists = false）: ' + path, e);
          return { exists: false, type: null, path };
        }
      },
    },
    {
      ...base,
      name: 'fs.mkdir',
      description: '创建文件夹（连同缺少的上级文件夹；已存在也算成功）。参数 path 为绝对路径。',
      tags: ['新建文件夹', 'mkdir'],
      parameters: params({ path: text('文件夹的绝对路径') }, ['path']),
      handler: async (p) => {
        try {
          const path = absolutePath(p.path, 'path', false);
          await host.invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
          return { status: 'success', path, message: '文件夹已创建: ' + path };
        } catch (e) {
          return errorRecord(e, '文件夹创建失败: ', { path: String(p.path ?? '') });
        }
      },
    },
    {
      ...base,
      name: 'fs.list_dir',
      description: '列出文件夹的内容（最多 200 项），可按名称模式（如 "*.pdf"）过滤，按 name/size/date 排序。参数 directory 为绝对路径。',
      tags: ['列出', '目录', '文件夹', 'list'],
      parameters: params(
        {
          directory: text('文件夹的绝对路径'),
          maxDepth: { type: 'number', description: '深度，默认 1' },
          pattern: text('名称模式，如 *.pdf'),
          sortBy: { type: 'string', enum: ['name', 'size', 'date'] },
          sortOrder: { type: 'string', enum: ['asc', 'desc'] },
          queryMode: { type: 'string', enum: ['list', 'count'] },
          queryLabel: text('查询说明'),
        },
        ['directory'],
      ),
      handler: async (p, _c, run) => listDir(host, p, run),
    },
    {
      ...base,
      name: 'fs.disk_usage',
      description: '查询磁盘空间（总量、已用、可用、使用率）。参数 drive 可选。',
      tags: ['磁盘', '空间', 'disk'],
      parameters: params({ drive: text('磁盘，如 "C:" 或挂载路径') }, []),
      handler: async (p, _c, run) => {
        try {
          return await runOp(host, 'disk_usage', typeof p.drive === 'string' && p.drive ? { drive: p.drive } : {}, run);
        } catch (e) {
          return errorRecord(e, '磁盘空间查询失败: ');
        }
      },
    },
  ];
}

const SORT_KEYS = { name: (e: { name: string }) => e.name, size: (e: { size: number | null }) => e.size ?? 0, date: (e: { mtimeMs: number }) => e.mtimeMs };

async function listDir(host: SkillHost, p: Record<string, unknown>, run: Parameters<typeof runOp>[3]) {
  const directory = absolutePath(p.directory, 'directory');
  const maxDepth = typeof p.maxDepth === 'number' && p.maxDepth >= 1 ? Math.floor(p.maxDepth) : 1;
  const pattern = typeof p.pattern === 'string' && p.pattern ? p.pattern : null;
  const matches = namePattern(pattern);
  let all: Awaited<ReturnType<typeof listTree>>['entries'] = [];
  try {
    all = (await listTree(host, directory, maxDepth, 100_000, run)).entries;
  } catch (e) {
    host.log.warn(TAG, '列出目录失败: ' + directory + ': ' + errorMessage(e));
  }
  const sortBy = p.sortBy === 'size' || p.sortBy === 'date' ? p.sortBy : 'name';
  const key = SORT_KEYS[sortBy] as (e: (typeof all)[number]) => string | number;
  const sign = p.sortOrder === 'desc' ? -1 : 1;
  const entries = all
    .filter((e) => matches(e.name))
    .sort((a, b) => {
      const x = key(a), y = key(b);
      return (x < y ? -1 : x > y ? 1 : 0) * sign;
    })
    .slice(0, 200)
    .map((e) => ({ name: e.name, path: e.path, isDirectory: e.isDirectory, size: e.isDirectory ? null : e.size, modifiedAt: e.modifiedAt }));
  return {
    entries,
    count: entries.length,
    directory,
    pattern,
    queryMode: p.queryMode === 'count' ? 'count' : 'list',
    queryLabel: typeof p.queryLabel === 'string' ? p.queryLabel : null,
  };
}

// The file skills through the skill gateway, over a backend that does the native ops on a real
// temporary folder the way the program does (no overwrites: a taken name gets " (2)").
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, existsSync, renameSync, copyFileSync } from 'node:fs';
import ExcelJS from 'exceljs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DangerApprovals } from '../../../web/skills/approvals';
import { fileSkills } from '../../../web/skills/families/fs';
import { fileBatchSkills, renamedName } from '../../../web/skills/families/fs_batch';
import { SkillGateway } from '../../../web/skills/gateway';
import type { Invoke, Listen } from '../../../web/skills/interop/backend';
import { SkillRegistry } from '../../../web/skills/registry';
import { SuspendManager } from '../../../web/skills/suspend';
import { makeDocx, wordParagraph } from './support/documents';
import { ManualClock, RecordingLog } from './support/memory_desktop';

let root: string;
let calls: { cmd: string; args: Record<string, unknown> }[];
let handlers: Set<(e: { payload: unknown }) => void>;
let gateway: SkillGateway;

function freeName(folder: string, name: string): string {
  if (!existsSync(join(folder, name))) return name;
  const at = name.lastIndexOf('.');
  const [stem, ext] = at > 0 ? [name.slice(0, at), name.slice(at)] : [name, ''];
  for (let n = 2; ; n++) if (!existsSync(join(folder, stem + ' (' + n + ')' + ext))) return stem + ' (' + n + ')' + ext;
}

function listTree(path: string, maxDepth: number, cap: number) {
  const out: Record<string, unknown>[] = [];
  const walk = (dir: string, depth: number) => {
    for (const name of readdirSync(dir).sort()) {
      if (out.length >= cap) return;
      const p = join(dir, name);
      const st = statSync(p);
      out.push({ name, path: p, isDirectory: st.isDirectory(), size: st.isDirectory() ? null : st.size, modifiedAt: 'x', mtimeMs: st.mtimeMs, depth });
      if (st.isDirectory() && depth < maxDepth) walk(p, depth + 1);
    }
  };
  if (!statSync(path).isDirectory()) throw new Error('not a folder: ' + path);
  walk(path, 1);
  return { entries: out, truncated: false };
}

function transfer(args: Record<string, unknown>, act: (from: string, to: string) => void) {
  const sources = args.sources as string[];
  const destination = args.destination as string;
  const into = args.intoFolder === true || sources.length > 1 || (existsSync(destination) && statSync(destination).isDirectory());
  if (into) mkdirSync(destination, { recursive: true });
  const results = sources.map((source) => {
    if (!existsSync(source)) return { source, status: 'error', error: 'Source not found: ' + source };
    const folder = into ? destination : join(destination, '..');
    const wanted = into ? source.slice(source.lastIndexOf('/') + 1) : destination.slice(destination.lastIndexOf('/') + 1);
    const to = join(folder, freeName(folder, wanted));
    act(source, to);
    return { source, status: 'ok', destination: to, renamed: to !== join(folder, wanted) };
  });
  const ok = results.filter((r) => r.status === 'ok').length;
  return { status: ok === sources.length ? 'success' : 'partial', results, successCount: ok, failCount: sources.length - ok };
}

const backend = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
  calls.push({ cmd, args });
  switch (cmd) {
    case 'fs_exists':
      return existsSync(String(args.path));
    case 'fs_crud_read':
      return 'text of ' + String(args.path);
    case 'fs_crud_delete':
      rmSync(String(args.path), { recursive: true });
      return null;
    case 'plugin:fs|mkdir':
      expect(args.options).toEqual({ recursive: true });
      mkdirSync(String(args.path), { recursive: true });
      return null;
    case 'cmd_watch_directory':
      return '监听成功注册: ' + String(args.dirPath);
    case 'cmd_unwatch_directory':
      return true;
    case 'desktop_skill_op': {
      const a = args.args as Record<string, unknown>;
      if (args.op === 'list_tree') return listTree(String(a.path), Number(a.maxDepth ?? 1), Number(a.cap ?? 10_000));
      if (args.op === 'move_paths') return transfer(a, renameSync);
      if (args.op === 'copy_paths') return transfer(a, copyFileSync);
      throw new Error('unknown op ' + String(args.op));
    }
  }
  throw new Error('unknown command ' + cmd);
};

const listen: Listen = async (event, handler) => {
  expect(event).toBe('fs-event');
  const h = handler as (e: { payload: unknown }) => void;
  handlers.add(h);
  return () => handlers.delete(h);
};

const emit = (path: string, kind: string) => [...handlers].forEach((h) => h({ payload: { path, kind } }));

function files(...names: string[]) {
  for (const n of names) writeFileSync(join(root, n), n);
}

async function run(actionId: string, payload: Record<string, unknown>) {
  return gateway.invoke({ actionId, payload });
}

async function data(actionId: string, payload: Record<string, unknown>) {
  const r = await run(actionId, payload);
  expect(r.status, JSON.stringify(r.error)).toBe('success');
  return r.data as Record<string, any>;
}

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'fs-skills-'));
  calls = [];
  handlers = new Set();
  const clock = new ManualClock();
  const log = new RecordingLog();
  const registry = new SkillRegistry(log);
  const host = { invoke: backend as unknown as Invoke, log };
  for (const s of [...fileSkills(host), ...fileBatchSkills(host, { listen })]) registry.register(s);
  registry.markInitialized();
  const modal = { showModal: async () => true };
  gateway = new SkillGateway({ registry, suspend: new SuspendManager(clock, log), approvals: new DangerApprovals(modal, clock, log), initSkills: () => {}, clock, log });
});

afterEach(() => rmSync(root, { recursive: true, force: true }));

describe('rename by template and by parts', () => {
  it.each([
    ['photo.jpg', { template: 'photo_###' }, 7, 'photo_007.jpg'],
    ['a.png', { template: 'pic' }, 3, 'pic_3.png'],
    ['my photo.jpg', { find: ' ', replace: '_', prefix: '2024_' }, 1, '2024_my_photo.jpg'],
    ['my photo.jpg', { find: ' ', prefix: '2024_' }, 1, '2024_myphoto.jpg'],
    ['IMG-1-2.jpg', { regex: '-\\d', replace: '', suffix: '_x' }, 1, 'IMG_x.jpg'],
    ['a.txt', { template: 'n_##', prefix: 'ignored_' }, 5, 'n_05.txt'],
  ])('%s with %j (counter %d) becomes %s', (name, p, counter, expected) => {
    expect(renamedName(name, p, counter)).toBe(expected);
  });

  it('numbers three files from 9 by img_##, previews without renaming, and never takes a name in use', async () => {
    files('a.jpg', 'b.jpg', 'c.jpg', 'img_10.jpg');
    const preview = await data('fs.batch_rename', { sourceDir: root, pattern: '?.jpg', template: 'img_##', startNumber: 9, dryRun: true });
    expect(preview.details.map((d: any) => [d.newName, d.status])).toEqual([['img_09.jpg', 'preview'], ['img_10.jpg', 'conflict'], ['img_11.jpg', 'preview']]);
    expect(readdirSync(root).sort()).toEqual(['a.jpg', 'b.jpg', 'c.jpg', 'img_10.jpg']);
    const done = await data('fs.batch_rename', { sourceDir: root, pattern: '?.jpg', template: 'img_##', startNumber: 9 });
    expect(done).toMatchObject({ status: 'success', renamedCount: 2, skippedCount: 1, failedCount: 0 });
    expect(readdirSync(root).sort()).toEqual(['b.jpg', 'img_09.jpg', 'img_10.jpg', 'img_11.jpg']);
  });

  it('asks for files and for a way of renaming', async () => {
    expect((await data('fs.batch_rename', { template: 'x' })).message).toBe('必须提供 files 数组或 sourceDir 参数');
    expect((await data('fs.batch_rename', { sourceDir: root })).message).toBe('必须提供至少一种重命名方式: prefix/suffix, find+replace, regex+replace, 或 template');
  });
});

describe('organize', () => {
  it('lists what a dry run would move without moving; a real run never overwrites', async () => {
    files('a.png', 'b.png', 'c.PNG', 'notes.xyz');
    const dry = await data('fs.organize', { directory: root, dryRun: true });
    expect(dry).toMatchObject({ dryRun: true, totalFiles: 4, movedCount: 0, message: '预览模式：共 4 个文件可分为 2 个类别' });
    expect(dry.categories).toEqual({ 图片: { count: 3, files: ['a.png', 'b.png', 'c.PNG'] }, 其他: { count: 1, files: ['notes.xyz'] } });
    expect(readdirSync(root).sort()).toEqual(['a.png', 'b.png', 'c.PNG', 'notes.xyz']);

    mkdirSync(join(root, '图片'));
    writeFileSync(join(root, '图片', 'a.png'), 'older');
    const done = await data('fs.organize', { directory: root });
    expect(done).toMatchObject({ movedCount: 4, skippedCount: 0, message: '整理完成：移动 4 个文件到 2 个分类文件夹' });
    expect(readdirSync(join(root, '图片')).sort()).toEqual(['a (2).png', 'a.png', 'b.png', 'c.PNG']);
    expect(readdirSync(join(root, '其他'))).toEqual(['notes.xyz']);
  });
});

describe('paths and reading', () => {
  it('refuses relative paths before anything reaches the program', async () => {
    const del = await data('fs.delete', { path: 'a.txt' });
    expect(del).toMatchObject({ status: 'error', path: 'a.txt', message: '删除失败: 路径必须是绝对路径（以 / 开头）: a.txt' });
    for (const [skill, payload] of [
      ['fs.copy', { source: 'a.txt', destination: root }],
      ['fs.read', { path: 'docs/a.txt' }],
      ['fs.write', { path: './a.txt', content: 'x' }],
    ] as const) {
      const r = await run(skill, payload);
      expect(r.status).toBe('failed');
      expect(r.error!.message).toContain('路径必须是绝对路径');
    }
    expect(await data('fs.compress', { sourcePath: 'photos' })).toMatchObject({ status: 'error', message: '压缩失败: 路径必须是绝对路径（以 / 开头）: photos' });
    expect(calls).toEqual([]);
  });

  it('summarises a folder: counts, types, the largest files and the tree, folders first', async () => {
    files('b.txt', 'a.md', 'zz.txt');
    mkdirSync(join(root, 'sub'));
    writeFileSync(join(root, 'sub', 'big.bin'), 'x'.repeat(2048));
    const s = await data('fs.folder_summary', { directory: root });
    expect(s).toMatchObject({ fileCount: 4, folderCount: 1, topLevelFolders: 1, topLevelFiles: 3, totalSizeBytes: 2048 + 15, message: 'Folder: 4 files, 1 subfolders, 2.01 KB' });
    expect(s.typeDistribution).toEqual([{ extension: '.txt', count: 2 }, { extension: '.md', count: 1 }, { extension: '.bin', count: 1 }]);
    expect(s.largestFiles[0]).toEqual({ name: 'big.bin', path: join(root, 'sub', 'big.bin'), size: '2.00 KB' });
    expect(s.tree.split('\n')).toEqual(['[D] sub', '        big.bin (2.00 KB)', '    zz.txt (6 B)', '    b.txt (5 B)', '    a.md (4 B)']);
    expect(await data('fs.folder_summary', { directory: join(root, 'none') })).toEqual({ status: 'error', message: 'Path not found: ' + join(root, 'none') });
  });

  it('refuses archives and empty paths without reading', async () => {
    const gz = await data('fs.read', { path: '/data/a.tar.gz' });
    expect(gz).toMatchObject({ status: 'error', content: null, format: 'archive', archiveType: 'gz' });
    expect(gz.message).toBe('"/data/a.tar.gz" 是 GZ 压缩包，无法直接读取内容。请使用 fs.list_archive 查看压缩包内的文件列表，或使用 fs.decompress 解压后再读取。');
    expect(calls).toEqual([]);
    expect(await data('fs.read', { path: '/data/a.md' })).toMatchObject({ status: 'success', format: 'text', content: 'text of /data/a.md' });
  });

  it('copies and moves beside what exists, showing where the copy went', async () => {
    files('r.txt');
    mkdirSync(join(root, 'out'));
    writeFileSync(join(root, 'out', 'r.txt'), 'keep');
    expect(await data('fs.copy', { source: join(root, 'r.txt'), destination: join(root, 'out') })).toEqual({ status: 'success', source: join(root, 'r.txt'), destination: join(root, 'out', 'r (2).txt') });
    const moved = await run('fs.move', { source: join(root, 'missing.txt'), destination: join(root, 'out') });
    expect(moved.status).toBe('failed');
    expect(moved.error!.message).toContain('Source not found');
  });

  it('lists at most 200 entries, filtered and sorted', async () => {
    for (let i = 0; i < 250; i++) writeFileSync(join(root, 'f' + String(i).padStart(3, '0') + (i % 2 ? '.pdf' : '.txt')), 'x'.repeat(i));
    const all = await data('fs.list_dir', { directory: root });
    expect(all.count).toBe(200);
    const pdf = await data('fs.list_dir', { directory: root, pattern: '*.PDF', sortBy: 'size', sortOrder: 'desc' });
    expect(pdf.count).toBe(125);
    expect(pdf.entries[0]).toMatchObject({ name: 'f249.pdf', size: 249, isDirectory: false });
    expect(await data('fs.exists', { path: join(root, 'f001.pdf') })).toEqual({ exists: true, type: 'file', path: join(root, 'f001.pdf') });
    expect((await data('fs.exists', { path: join(root, 'nope') })).exists).toBe(false);
    const made = join(root, 'new', 'deeper');
    for (let i = 0; i < 2; i++) expect(await data('fs.mkdir', { path: made })).toEqual({ status: 'success', path: made, message: '文件夹已创建: ' + made });
    expect(await data('fs.exists', { path: made })).toMatchObject({ exists: true, type: 'directory' });
  });
});

describe('watching a folder', () => {
  it('asks the program once per folder, takes only matching events and lets go of the listener', async () => {
    const first = run('fs.watch_dir', { directory: root, timeoutMs: 5000 });
    const second = run('fs.watch_dir', { directory: root + '/', events: ['delete'], timeoutMs: 5000 });
    await expect.poll(() => handlers.size).toBe(1);
    emit(root + '-other/x.txt', 'Create(Any)');
    emit(join(root, 'x.txt'), 'Modify(Any)');
    emit(join(root, 'x.txt'), 'Create(Any)');
    expect((await first).data).toMatchObject({ status: 'success', detected: true, changes: [{ path: join(root, 'x.txt'), kind: 'Create(Any)' }] });
    expect(handlers.size).toBe(1);
    emit(join(root, 'x.txt'), 'Modify(Name(From))');
    expect((await second).data).toMatchObject({ detected: true });
    await expect.poll(() => handlers.size).toBe(0);
    expect(calls.filter((c) => c.cmd === 'cmd_watch_directory')).toHaveLength(1);
    // The folder is let go once both are done, and asked for again by the next wait.
    expect(calls.filter((c) => c.cmd === 'cmd_unwatch_directory')).toEqual([{ cmd: 'cmd_unwatch_directory', args: { dirPath: root } }]);
    const third = run('fs.watch_dir', { directory: root, timeoutMs: 5000 });
    await expect.poll(() => handlers.size).toBe(1);
    emit(join(root, 'y.txt'), 'Create(Any)');
    await third;
    expect(calls.filter((c) => c.cmd.endsWith('watch_directory')).map((c) => c.cmd)).toEqual(['cmd_watch_directory', 'cmd_unwatch_directory', 'cmd_watch_directory', 'cmd_unwatch_directory']);
  });

  it('waits at most 30 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const r = run('fs.watch_dir', { directory: root, timeoutMs: 60_000 });
      for (let i = 0; i < 50 && handlers.size === 0; i++) await vi.advanceTimersByTimeAsync(0);
      expect(handlers.size).toBe(1);
      await vi.advanceTimersByTimeAsync(29_999);
      expect(handlers.size).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect((await r).data).toEqual({ status: 'timeout', detected: false, changes: [], message: '等待 30000ms 后未检测到 [create] 事件，目录: ' + root });
      expect(handlers.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('reading documents', () => {
  it('reads Word and Excel through the readers, a sheet by name ignoring case, and names the sheets when one is missing', async () => {
    const wb = new ExcelJS.Workbook();
    const ws = wb.addWorksheet('销售');
    for (const r of [['月份', '金额'], ['一月', 10], ['二月', 20]]) ws.addRow(r);
    wb.addWorksheet('空');
    writeFileSync(join(root, 'book.xlsx'), new Uint8Array(await wb.xlsx.writeBuffer()));
    writeFileSync(join(root, 'note.docx'), await makeDocx(wordParagraph('你好，世界')));
    const files = { readFile: async (p: string) => new Uint8Array(readFileSync(p)), writeFile: async () => {}, remove: async () => {}, tempDir: async () => root };
    const read = fileSkills({ invoke: backend as unknown as Invoke, log: new RecordingLog(), files }).find((s) => s.name === 'fs.read')!;
    const go = (p: Record<string, unknown>) => read.handler(p, {}, { signal: new AbortController().signal, timeoutMs: 60_000 }) as Promise<Record<string, any>>;

    const word = await go({ path: join(root, 'note.docx') });
    expect(word).toMatchObject({ status: 'success', format: 'word' });
    expect(word.content).toContain('你好，世界');
    expect(word.message).toBe('Word 解析完成 (' + word.content.length + ' 字符)');

    const sheet = await go({ path: join(root, 'book.xlsx'), sheetName: '销售', maxRows: 1 });
    expect(sheet).toMatchObject({ status: 'success', sheetName: '销售', rowCount: 2, headers: ['月份', '金额'], message: 'Excel 解析完成 (Sheet: 销售, 2 行)' });
    expect(sheet.content.startsWith('文件: book.xlsx\nSheet: 销售\n行数: 2\n\n')).toBe(true);
    expect(sheet.content).toContain('| 一月 | 10 |');
    expect(sheet.content).not.toContain('二月');

    const missing = await go({ path: join(root, 'book.xlsx'), sheetName: '成本' });
    expect(missing).toMatchObject({ status: 'error', content: '未找到名为 "成本" 的 Sheet，可用 Sheet: 销售, 空', availableSheets: ['销售', '空'], message: 'Sheet "成本" 不存在' });
    expect((await go({ path: join(root, 'book.xlsx') })).message).toBe('Excel 解析完成 (2 个 Sheet, 2 行)');
    expect(calls.filter((c) => c.cmd === 'fs_crud_read')).toEqual([]);
  }, 60_000);
});

// The resource panel's work over a real (in-memory) user database and the flow list store, with
// an in-memory file tree: tabs and file types, imports that ask before replacing, dropped folders,
// deleting, binding, and skill packages with their path checks.
import JSZip from 'jszip';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  detectFileType,
  importSkillFile,
  isListed,
  isSkillFolder,
  ResourceRepository,
  reviewSkillScripts,
  sampleCondition,
  tabOf,
  viewOf,
  type ResourceFs,
} from '../../../web/flow/resources';
import { resourceWindow, type Window } from './support/flow_fixture';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

// Folders are keys ending in "/"; files hold bytes.
class MemoryFs implements ResourceFs {
  readonly files = new Map<string, Uint8Array>();
  readonly dirs = new Set<string>();
  readonly removed: string[] = [];
  modes = new Map<string, number>();
  add(path: string, text = 'x') {
    this.files.set(path, new TextEncoder().encode(text));
    for (let p = path.slice(0, path.lastIndexOf('/')); p; p = p.slice(0, p.lastIndexOf('/'))) this.dirs.add(p);
  }
  async stat(path: string) {
    if (this.dirs.has(path)) return { isDirectory: true, isFile: false };
    const f = this.files.get(path);
    if (!f) throw new Error('ENOENT ' + path);
    return { isFile: true, isDirectory: false, size: f.length, mode: this.modes.get(path) ?? 0o100644 };
  }
  async readDir(path: string) {
    const out: { name: string; isDirectory: boolean; isFile: boolean }[] = [];
    const prefix = path + '/';
    const child = (p: string) => p.startsWith(prefix) && p.indexOf('/', prefix.length) < 0;
    for (const d of this.dirs) if (child(d)) out.push({ name: d.slice(prefix.length), isDirectory: true, isFile: false });
    for (const f of this.files.keys()) if (child(f)) out.push({ name: f.slice(prefix.length), isDirectory: false, isFile: true });
    return out;
  }
  async readFile(path: string) {
    const f = this.files.get(path);
    if (!f) throw new Error('ENOENT ' + path);
    return f;
  }
  async readTextFile(path: string) {
    return new TextDecoder().decode(await this.readFile(path));
  }
  async writeFile(path: string, data: Uint8Array) {
    this.files.set(path, data);
  }
  async mkdir(path: string) {
    this.dirs.add(path);
  }
  async removeTree(path: string) {
    this.removed.push(path);
  }
}

let db: MemoryDatabase;
let win: Window;
let fs: MemoryFs;
let asked: string[];
let answer: boolean;
let messages: string[];
let toasts: string[];
let events: { type: string; details?: Record<string, unknown> }[];
let flowName: string;

beforeEach(async () => {
  db = await memoryDatabase();
  win = await resourceWindow(db);
  fs = new MemoryFs();
  asked = [];
  answer = true;
  messages = [];
  toasts = [];
  events = [];
  flowName = 'F1';
  n = 0;
});

let n = 0;
function repo() {
  return new ResourceRepository({
    store: () => win.store,
    flow: () => ({ activeFlowId: 'f1', name: flowName, isSaved: () => true, save: async () => {}, notifyResourceImport: (type, details) => void events.push({ type, details }) }),
    fs,
    resolvePath: async (p) => p + '.target',
    ask: async (m, t) => {
      asked.push(t + ': ' + m);
      return answer;
    },
    message: async (m) => void messages.push(m),
    toast: (m) => void toasts.push(m),
    userDataPath: () => '/data/u1',
    uuid: () => 'r' + ++n,
    now: () => new Date('2026-03-01T10:00:00Z'),
  });
}

const assets = async () => win.store.fetchFlowAssets('f1');
const names = async () => (await assets()).map((a) => a.name).sort();
const bindings = async () => (await db.select<{ node_id: string; asset_id: string }[]>('SELECT node_id, asset_id FROM node_assets ORDER BY node_id, asset_id')).map((b) => b.node_id + ':' + b.asset_id);
async function put(id: string, type: string, name: string, metadata: Record<string, unknown> = {}, path = '') {
  await db.execute(`INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ($1, 'f1', $2, $3, $4, $5)`, [id, type, name, path, JSON.stringify(metadata)]);
}

describe('tabs, types and what the panel shows', () => {
  it('puts each record in its tab', () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ['url', { source: '节点输出' }, 'url'],
      ['json', { subType: 'expected_output' }, 'data'],
      ['pdf', {}, 'file'],
      ['image/png', {}, 'media'],
      ['music', {}, 'media'],
      ['folder', {}, 'url'],
      ['lnk', {}, 'app'],
      ['kb_doc', {}, 'kb'],
      ['csv', {}, 'data'],
      ['skill', {}, 'skill'],
      ['logic', { subType: 'app_output' }, 'logic'],
      ['data', { source: '应用输出' }, 'data'],
      ['unknown', {}, 'file'],
    ];
    for (const [type, metadata, tab] of cases) expect([type, tabOf({ type, metadata })]).toEqual([type, tab]);
    expect([{ sourceType: 'preCheck' }, { belongToSkill: 's' }, { source: 'SKILL_IMPORT' }, { source: 'SKILL_IMPORT', isSkillManifest: true }, {}].map((metadata) => isListed({ metadata }))).toEqual([false, false, false, true, true]);
  });

  it('types imported files by extension, and programs of this system as applications', () => {
    const cases: [string, { executable?: boolean; mime?: string }, string, string?][] = [
      ['/a/Photo.JPG', {}, 'image'],
      ['/a/clip.mkv', {}, 'video'],
      ['/a/song.flac', {}, 'music'],
      ['/a/book.epub', {}, 'epub'],
      ['/a/sheet.csv', {}, 'excel'],
      ['/a/notes.markdown', {}, 'markdown'],
      ['/a/main.rs', {}, 'code'],
      ['/a/tool.exe', {}, 'application', '本地应用程序'],
      ['/usr/share/applications/editor.desktop', {}, 'application', '本地应用程序'],
      ['/opt/App-1.0.AppImage', {}, 'application', '本地应用程序'],
      ['/home/u/run.sh', {}, 'application', '本地应用程序'],
      ['/usr/bin/htop', { executable: true }, 'application', '本地应用程序'],
      ['/a/blob', { mime: 'image/heic' }, 'image'],
      ['/a/data.bin', {}, 'file'],
    ];
    for (const [path, o, type, subType] of cases) expect([path, detectFileType(path, o)]).toEqual([path, subType ? { type, subType } : { type }]);
  });

  it('shows a record with its variable, absolute address and media defaults', () => {
    const v = viewOf({ id: 'abcdef12', node_id: 'n1', type: 'image', name: 'p', path: 'flows/flow_A/images/p.png', metadata: {} }, '/data');
    expect(v).toMatchObject({ variable: '$ASSET_ABCDE', url: '/data/flows/flow_A/images/p.png', thumbnail: '/data/flows/flow_A/images/p.png', duration: '00:00', typeTag: 'IMG', tab: 'media' });
    expect(v.metadata.nodeId).toBe('n1');
    expect(viewOf({ id: 'u1', type: 'url', name: 'm', path: '', metadata: { url: 'mailto:a@b.c', subType: '邮箱' } }, '/data')).toMatchObject({ url: 'mailto:a@b.c', typeIcon: 'ph:envelope' });
  });
});

describe('importing', () => {
  it('needs a named flow', async () => {
    flowName = ' ';
    expect(await repo().importFiles(['/in/a.txt'])).toBeNull();
    expect(messages).toEqual(['请先在主窗口配置工作流名称，然后再导入资源。']);
    expect(await repo().importDropped(['/in/a.txt'])).toBeNull();
    expect(toasts).toEqual(['流程信息未完成配置']);
  });

  it('asks once for a batch of same-name files, in any case, and keeps them on cancel', async () => {
    fs.add('/in/report.PDF');
    fs.add('/in/Notes.txt');
    fs.add('/in/new.md');
    fs.add('/in/.hidden');
    await put('old1', 'pdf', 'report.pdf', { managed: true }, '/data/u1/flows/flow_ABC123/files/report.pdf');
    await put('old2', 'txt', 'notes.TXT');
    answer = false;
    const r = await repo().importFiles(['/in/report.PDF', '/in/Notes.txt', '/in/new.md', '/in/.hidden', '/in/package.json']);
    expect(asked).toEqual(['发现同名文件: 检测到资源仓库中已存在名为 "report.pdf" 等 2 个 的文件。是否替换现有文件？']);
    expect(r).toMatchObject({ count: 1, skipped: 2 });
    expect(await names()).toEqual(['new.md', 'notes.TXT', 'report.pdf']);
    expect(toasts).toEqual(['导入成功']);

    asked = [];
    answer = true;
    await repo().importFiles(['/in/report.PDF']);
    expect(asked).toEqual(['发现同名文件: 检测到资源仓库中已存在名为 "report.pdf" 的文件。是否替换现有文件？']);
    expect(await names()).toEqual(['new.md', 'notes.TXT', 'report.PDF']);
    expect(win.calls.filter((c) => c.cmd === 'delete_resource').map((c) => c.args.filePath)).toEqual(['/data/u1/flows/flow_ABC123/files/report.pdf']);
    const rec = (await assets()).find((a) => a.name === 'report.PDF')!;
    expect(rec).toMatchObject({ type: 'pdf', path: '/data/u1/flows/flow_ABC123/files/report.PDF' });
    expect(rec.metadata).toMatchObject({ size: 1, real_path: '/in/report.PDF', importDate: '2026-03-01T10:00:00.000Z', original_path: '/in/report.PDF' });
  });

  it('a replaced file that another node still uses is only unbound from this node', async () => {
    fs.add('/in/a.txt');
    await put('old', 'txt', 'a.txt', { managed: true }, '/data/u1/flows/flow_ABC123/files/a.txt');
    await win.store.bindAssetToNode('f1', 'n1', 'old');
    await win.store.bindAssetToNode('f1', 'n2', 'old');
    await repo().importFiles(['/in/a.txt'], 'n1');
    expect((await assets()).map((a) => a.id).sort()).toEqual(['old', 'r1']);
    expect(await bindings()).toEqual(['n1:r1', 'n2:old']);
    expect(win.calls.some((c) => c.cmd === 'delete_resource')).toBe(false);
  });

  // A folder of 100,000 files is real work for the in-memory tree and the database: a busy machine
  // needs more than the default limit.
  it('a dropped folder becomes a folder record with its files; a huge one is cut and the user told', { timeout: 30_000 }, async () => {
    fs.add('/drop/docs/a.pdf');
    fs.add('/drop/docs/sub/b.png');
    fs.add('/drop/docs/.git/config');
    fs.add('/drop/tool', 'bin');
    fs.modes.set('/drop/tool', 0o100755);
    const r = await repo().importDropped(['/drop/docs', '/drop/tool'], 'n1');
    expect(r).toMatchObject({ count: 4, capped: false });
    const all = await assets();
    const folder = all.find((a) => a.name === 'docs')!;
    expect(folder).toMatchObject({ type: 'other', path: '' });
    expect(folder.metadata).toMatchObject({ subType: 'folder', childCount: 2, childrenSummary: '共 2 个文件 (1 pdf, 1 image)', importSource: 'drag-drop', nodeId: 'n1' });
    expect(all.find((a) => a.name === 'b.png')!.metadata).toMatchObject({ folderPath: '/drop/docs', folderName: 'docs', folderParentId: folder.id });
    expect(all.find((a) => a.name === 'tool')).toMatchObject({ type: 'application', metadata: expect.objectContaining({ subType: '本地应用程序', original_path: '/drop/tool', real_path: '/drop/tool.target' }) });
    expect(toasts).toEqual(['已导入 4 个资源至当前节点']);

    const byte = new Uint8Array(1);
    for (let i = 0; i < 100_000; i++) fs.files.set(`/big/f${i}.txt`, byte);
    fs.dirs.add('/big');
    const r2 = await repo().importDropped(['/big']);
    expect(r2).toMatchObject({ count: 501, capped: true });
    expect(messages).toEqual(['文件夹中的文件超过 500 个，仅导入了前 500 个文件。']);
    expect((await assets()).find((a) => a.name === 'big')!.metadata.childCount).toBe(500);
  });
});

describe('web resources and conditions', () => {
  it('an address gets "https://", folders nest through parentId, and a move changes the parent', async () => {
    const r = repo();
    const folder = await r.saveWebResource({ name: 'Docs', subType: 'folder', folder: true });
    const site = await r.saveWebResource({ name: 'Site', url: 'example.test/a', subType: '网址', parentId: folder });
    await r.saveWebResource({ name: 'Mail', url: 'mailto:a@b.c', subType: '邮箱' });
    const all = await assets();
    expect(all.find((a) => a.id === site)).toMatchObject({ type: 'url', path: 'https://example.test/a', metadata: { url: 'https://example.test/a', parentId: folder } });
    expect(all.find((a) => a.name === 'Mail')).toMatchObject({ path: '', metadata: { url: 'mailto:a@b.c', parentId: null } });
    expect(all.find((a) => a.id === folder)).toMatchObject({ type: 'folder', metadata: { icon: 'ph:folder-simple', color: 'text-amber-500' } });
    await r.moveWebResource(all.find((a) => a.id === site)!, null);
    expect((await assets()).find((a) => a.id === site)!.metadata.parentId).toBeNull();
    expect(win.calls.filter((c) => c.cmd === 'import_resource')).toEqual([]);
  });

  it('a condition needs a name and, for data and time, a target; its test follows the engine\'s rules', async () => {
    const r = repo();
    await expect(r.saveCondition({ name: ' ', condition: {} })).rejects.toThrow('请输入条件名称');
    await expect(r.saveCondition({ name: 'c', condition: { variableType: '数据', targetValue: '' } })).rejects.toThrow('请输入判断目标');
    const id = await r.saveCondition({ name: 'has ok', condition: { variableType: '数据', variableId: 'x', condition: '包含文本 (Contains)', targetValue: 'ok' } });
    expect((await assets()).find((a) => a.id === id)).toMatchObject({ type: 'logic', metadata: { subType: '逻辑判断', targetValue: 'ok' } });
    const cases: [Record<string, unknown>, string, boolean][] = [
      [{ variableType: '数据', condition: '包含文本 (Contains)', targetValue: 'ok' }, 'All OK', true],
      [{ variableType: '数据', condition: '数值大于', targetValue: '10' }, '9', false],
      [{ variableType: '数据', condition: '等于', targetValue: 'a', returnType: 'False' }, 'a', false],
      [{ variableType: '应用', condition: '执行状态（Status）', targetValue: 'fail' }, 'failed', true],
      [{ variableType: '时间', variableId: 'date', condition: '在此之前', targetValue: '2026-05-01' }, '2026-04-30', true],
      [{ variableType: '时间', variableId: 'time', condition: '在此之后', targetValue: '09:30' }, '9:05', false],
    ];
    for (const [meta, sample, want] of cases) expect([meta, sample, sampleCondition(meta, sample)]).toEqual([meta, sample, want]);
  });
});

describe('deleting and binding', () => {
  it('a skill takes its parts and only its own unpacked folder; an application takes its output container', async () => {
    await put('s1', 'skill', 'Good', { physicalDir: '/data/u1/skills/skill_123' });
    await put('s2', 'skill', 'Shared', { physicalDir: '/home/u/Documents' });
    await put('c1', 'file', 'part', { belongToSkill: 's1' });
    await put('app', 'app', 'Form', { subType: '人机交互' });
    await put('out', 'data', '应用：Form', { subType: 'app_output', sourceAppId: 'app' });
    await put('keep', 'txt', 'keep');
    const records = (await assets()).filter((a) => ['s1', 's2', 'app'].includes(a.id));
    await repo().deleteResources(records);
    expect(fs.removed).toEqual(['/data/u1/skills/skill_123']);
    expect(await names()).toEqual(['keep']);
    expect(toasts).toEqual(['删除成功']);
    const table: [string, boolean][] = [
      ['/data/u1/skills/skill_abc', true],
      ['/data/u1/skills/skill_abc/', true],
      ['/data/u1/skills/skill_abc/inner', false],
      ['/data/u1/skills/skill_', false],
      ['/data/u1/skills/../skill_x', false],
      ['/data/u1/skills/other', false],
      ['/data/u1/skillsX/skill_a', false],
    ];
    for (const [dir, ok] of table) expect([dir, isSkillFolder('/data/u1', dir)]).toEqual([dir, ok]);
  });

  it('binding a second skill to a node unbinds the first with its parts', async () => {
    await put('s1', 'skill', 'One');
    await put('s1c', 'file', 'one part', { belongToSkill: 's1' });
    await put('s2', 'skill', 'Two');
    await put('t', 'txt', 'text');
    const r = repo();
    const rec = async (id: string) => (await assets()).find((a) => a.id === id)!;
    await r.toggleBinding(await rec('s1'), 'n1', false);
    await r.toggleBinding(await rec('t'), 'n1', false);
    expect(await bindings()).toEqual(['n1:s1', 'n1:s1c', 'n1:t']);
    await r.toggleBinding(await rec('s2'), 'n1', false);
    expect(await bindings()).toEqual(['n1:s2', 'n1:t']);
    await r.toggleBinding(await rec('t'), 'n1', true);
    expect(await bindings()).toEqual(['n1:s2']);
    expect((await rec('t')).metadata).toMatchObject({ lastRemovedDate: '2026-03-01T10:00:00.000Z', lastAssignedDate: '2026-03-01T10:00:00.000Z' });
    expect(events.map((e) => e.details?.nodeId)).toEqual(['n1', 'n1', 'n1', null]);
  });
});

async function zipOf(files: Record<string, string | Uint8Array>): Promise<Uint8Array> {
  const z = new JSZip();
  for (const [name, data] of Object.entries(files)) z.file(name, data);
  return z.generateAsync({ type: 'uint8array' });
}

describe('skill packages', () => {
  const deps = () => ({ store: () => win.store, repository: repo(), fs, userDataPath: () => '/data/u1', uuid: () => 'k' + ++n, now: () => new Date('2026-03-01T10:00:00Z') });

  it('refuses unsafe entry names, a package over 50 MiB and one of over 500 files', async () => {
    // The archive is written by hand for names the zip writer would clean.
    const unsafe = ['../x', '/a', 'C:x', 'a\0b', 'a/./b'];
    for (const name of unsafe) {
      const z = new JSZip();
      z.file('skill.md', '# S\ntext');
      z.file(name, 'evil', { createFolders: false });
      const bytes = await z.generateAsync({ type: 'uint8array' });
      fs.files.set('/in/s.zip', bytes);
      await expect(importSkillFile(deps(), 'f1', '/in/s.zip')).rejects.toThrow('Skill 压缩包包含不安全路径: ' + name);
    }
    fs.files.set('/in/big.zip', new Uint8Array(51 * 1024 * 1024));
    await expect(importSkillFile(deps(), 'f1', '/in/big.zip')).rejects.toThrow('Skill 压缩包过大，请控制在 50MB 以内');
    const many: Record<string, string> = { 'skill.md': '# S\nx' };
    for (let i = 0; i < 500; i++) many[`f${i}.txt`] = 'x';
    fs.files.set('/in/many.zip', await zipOf(many));
    await expect(importSkillFile(deps(), 'f1', '/in/many.zip')).rejects.toThrow('Skill 压缩包文件数量过多，请控制在 500 个以内');
    expect(await assets()).toEqual([]);
    expect([...fs.files.keys()].some((k) => k.startsWith('/data'))).toBe(false);
  });

  it('unpacks a package below the skills folder: scripts wait for review, data files carry their text', async () => {
    fs.files.set(
      '/in/pkg.zip',
      await zipOf({
        'pkg/SKILL.md': '---\nname: Weekly Report\ndescription: Builds the weekly report\n---\n# Ignored heading\nBody',
        'pkg/scripts/run.js': 'console.log(1)',
        'pkg/scripts/fetch.py': 'print(1)',
        'pkg/data/terms.json': '{"a":1}',
        'pkg/logo.png': new Uint8Array([137, 80]),
      }),
    );
    const r = await importSkillFile(deps(), 'f1', '/in/pkg.zip');
    expect(r).toMatchObject({ name: 'Weekly Report', scripts: 2, files: 2 });
    const dir = '/data/u1/skills/skill_' + r.skillId;
    const all = await assets();
    const skill = all.find((a) => a.type === 'skill')!;
    expect(skill).toMatchObject({ name: 'Weekly Report', path: dir + '/SKILL.md' });
    expect(skill.metadata).toMatchObject({ description: 'Builds the weekly report', parameters: { type: 'object', properties: {} }, isZip: true, physicalDir: dir, managed: true });
    const js = all.find((a) => a.name === 'run')!;
    expect(js.metadata).toMatchObject({ subType: '脚本程序', scriptLanguage: 'javascript', executionState: 'pending_review', requiresReview: true, belongToSkill: r.skillId, source: 'SKILL_IMPORT', originalSkillPath: 'scripts/run.js' });
    expect(all.find((a) => a.name === 'fetch')!.metadata).toMatchObject({ scriptLanguage: 'python', executionState: 'unsupported_runtime' });
    expect(all.find((a) => a.name === 'terms.json')!.metadata.inlineContent).toBe('{"a":1}');
    expect(all.find((a) => a.name === 'logo.png')!.metadata.inlineContent).toBeUndefined();
    expect(fs.files.has(dir + '/scripts/run.js')).toBe(true);
    // Nothing of the package is listed but the skill itself.
    expect(all.filter(isListed).map((a) => a.name)).toEqual(['Weekly Report']);

    // Importing a skill of the same name replaces the old one with its parts and folder.
    fs.files.set('/in/again.json', new TextEncoder().encode('{"name":"weekly report","description":"v2"}'));
    await importSkillFile(deps(), 'f1', '/in/again.json');
    expect(await names()).toEqual(['weekly report']);
    expect(fs.removed).toEqual([dir]);
  });

  it('reads the definition\'s name and description from Markdown, and says what is missing', async () => {
    fs.add('/in/a.md', '# Translator\n\n> note\n- item\nTranslates text.\nKeeps terms.\nThird line.');
    await importSkillFile(deps(), 'f1', '/in/a.md');
    expect((await assets())[0]).toMatchObject({ name: 'Translator', metadata: expect.objectContaining({ description: 'Translates text. Keeps terms.', isZip: false }) });
    const bad: [string, string, string][] = [
      ['/in/b.json', '[1]', '无效的技能定义，内容必须为 JSON 对象/YAML 结构/Markdown 规范格式'],
      ['/in/c.yaml', 'description: d', '缺少必需字段: name (技能名称)'],
      ['/in/d.json', '{"name":"x"}', '缺少必需字段: description (技能描述)'],
      ['/in/e.json', '{oops', '文件解析失败: '],
    ];
    for (const [p, text, message] of bad) {
      fs.add(p, text);
      await expect(importSkillFile(deps(), 'f1', p)).rejects.toThrow(message);
    }
    fs.files.set('/in/none.zip', await zipOf({ 'a.txt': 'x', 'b.png': 'y' }));
    await expect(importSkillFile(deps(), 'f1', '/in/none.zip')).rejects.toThrow('压缩包中未找到有效的技能定义文件（如 skill.md 或 skill.yaml）');
  });

  it('a reviewed script is saved as an approved JavaScript application', async () => {
    await put('s', 'skill', 'S');
    await put('js', 'app', 'run', { belongToSkill: 's', code_content: 'x()', executionState: 'pending_review', reviewReason: 'check' });
    const seen: string[] = [];
    const designer = { review: async (s: { code: string; description: string }) => (seen.push(s.code + '|' + s.description), { code: 'safe()' }) };
    expect(await reviewSkillScripts({ store: () => win.store, designer, now: () => new Date('2026-03-01T10:00:00Z') }, 'f1', 's')).toBe('Skill 脚本已审核保存');
    expect(seen).toEqual(['x()|check']);
    expect((await assets()).find((a) => a.id === 'js')!.metadata).toMatchObject({ code_content: 'safe()', requiresReview: false, executionState: 'approved_after_review', scriptLanguage: 'javascript' });
    expect(await reviewSkillScripts({ store: () => win.store, designer: { review: async () => ({ code: 42 }) } }, 'f1', 's')).toBe('脚本保存失败：设计器返回数据无效');
    expect(await reviewSkillScripts({ store: () => win.store, designer }, 'f1', 'none')).toBe('该 Skill 没有可审核的脚本资源');
  });
});

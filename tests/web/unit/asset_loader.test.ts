// The asset loader over a real (in-memory) user database and the engine's data context: what a
// node's prompt gets from its bound and older resources, heavy files, output records, knowledge
// bases, uploaded files and retrieval indexing, and what a run preloads.
import { beforeEach, describe, expect, it } from 'vitest';
import { AssetLoader, chunkWindows, latestFlowKbId, retrievalChunks, uploadedPath, type AssetLoaderDeps, type FlowKnowledge, type LoadedResource, type StoredAsset } from '../../../web/flow/assets';
import { DataContext } from '../../../web/flow/data_context';
import type { FlowNode } from '../../../web/flow/record';
import { getFlowAssets, getNodeAssets } from '../../../web/storage/db/repositories';
import { parseMeta } from '../../../web/flow/record';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

let db: MemoryDatabase;
beforeEach(async () => {
  db = await memoryDatabase();
  await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'F1', '{}', '{}'), ('f2', 'F2', '{}', '{}')`);
});

let seq = 0;
async function asset(a: { id: string; type: string; name: string; path?: string; flow?: string | null; metadata?: Record<string, unknown> }) {
  await db.execute(`INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ($1, $2, $3, $4, $5, $6)`, [
    a.id,
    a.flow === undefined ? 'f1' : a.flow,
    a.type,
    a.name,
    a.path ?? '',
    JSON.stringify(a.metadata ?? {}),
  ]);
}
async function bind(nodeId: string, assetId: string, flow = 'f1', kind = 'input') {
  await db.execute(`INSERT INTO node_assets (id, flow_id, node_id, asset_id, bind_type, sort_order, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)`, [
    'b' + ++seq,
    flow,
    nodeId,
    assetId,
    kind,
    seq,
    new Date(1_700_000_000_000 + seq).toISOString(),
  ]);
}

const row = (r: unknown): StoredAsset => ({ ...(r as StoredAsset), metadata: parseMeta((r as { metadata: unknown }).metadata) });

interface Rig {
  loader: AssetLoader;
  ctx: DataContext;
  lines: string[];
  parsed: string[];
  batches: { projectId: string; chunks: { content: string; metadata: string }[] }[];
}

function rig(over: Partial<AssetLoaderDeps> & { texts?: Record<string, string> } = {}): Rig {
  const lines: string[] = [];
  const parsed: string[] = [];
  const batches: Rig['batches'] = [];
  const texts = over.texts ?? {};
  const loader = new AssetLoader({
    fetchFlowAssets: async (id) => (await getFlowAssets(db, id)).map(row),
    fetchNodeAssets: async (id) => (await getNodeAssets(db, id)).map(row),
    latestFlowKbId: (id) => latestFlowKbId(db, id),
    parse: async (p) => {
      parsed.push(p);
      if (!(p in texts)) throw new Error('ENOENT ' + p);
      return texts[p];
    },
    readJson: async (p) => JSON.parse(texts[p]),
    saveKnowledgeBatch: async (projectId, chunks) => void batches.push({ projectId, chunks }),
    isMediaModel: (m) => m.startsWith('img-'),
    log: (level, m) => lines.push(level + ' ' + m),
    sleep: () => new Promise((r) => setTimeout(r, 1)),
    ...over,
  });
  return { loader, ctx: new DataContext(), lines, parsed, batches };
}

const node = (id: string, prompt = '', extra: Record<string, unknown> = {}, title = 'N-' + id): FlowNode => ({ id, title, config: { prompt, ...extra } });
const loaded = (r: Rig, id: string) => r.ctx.getVariable('$ASSETS_' + id) as LoadedResource[];

function knowledge(over: Partial<FlowKnowledge> = {}): FlowKnowledge & { made: string[]; ingested: string[] } {
  const made: string[] = [];
  const ingested: string[] = [];
  return {
    made,
    ingested,
    getProjectChunks: async () => [],
    createKbAsset: async (name) => {
      made.push(name);
      return { assetId: 'asset-kb', kbId: 'kb-new' };
    },
    initProject: async () => {},
    ingestChunks: async (kbId, chunks) => void ingested.push(kbId + ':' + chunks.length),
    ingestEpub: async () => ({ kbId: 'kb-book' }),
    ...over,
  };
}

describe('which resources a node gets', () => {
  it('bound inputs in order, then older links, skill children, never the selected script or another flow\'s binding', async () => {
    await asset({ id: 'a1', type: 'txt', name: 'notes.txt', path: '/d/notes.txt' });
    await asset({ id: 'a2', type: 'url', name: 'site', path: 'https://example.test/x' });
    await asset({ id: 'old', type: 'txt', name: 'old.txt', path: '/d/old.txt', metadata: { nodeId: 'n1' } });
    await asset({ id: 'sk', type: 'skill', name: 'S', path: '/d/skill.md' });
    await asset({ id: 'child', type: 'file', name: 'ref.json', path: '/d/ref.json', metadata: { belongToSkill: 'sk', inlineContent: '{"k":1}' } });
    await asset({ id: 'app', type: 'app', name: 'script', path: '/d/s.js' });
    await asset({ id: 'out', type: 'txt', name: 'other.txt', path: '/d/other.txt', flow: 'f2' });
    await asset({ id: 'out2', type: 'txt', name: 'output', path: '/d/o.txt' });
    await bind('n1', 'a2');
    await bind('n1', 'a1');
    await bind('n1', 'sk');
    await bind('n1', 'app');
    await bind('n1', 'out', 'f2');
    await bind('n1', 'out2', 'f1', 'output');
    const r = rig({ texts: { '/d/notes.txt': 'note text', '/d/old.txt': 'old text', '/d/skill.md': '# S' } });
    await r.loader.injectNodeAssets(node('n1', 'use {{notes.txt}}', { appId: 'app' }), r.ctx, 'f1');
    expect(loaded(r, 'n1').map((a) => [a.id, a.content])).toEqual([
      ['a2', '读取失败: ENOENT https://example.test/x'],
      ['a1', 'note text'],
      ['sk', '# S'],
      ['old', 'old text'],
      ['child', '{"k":1}'],
    ]);
    expect(r.lines).toContain('info 节点 N-n1 共加载 5 个资源（关联表: 3, 遗留: 1）');
    expect(r.lines).toContain('info 已自动展开 1 个 Skill 子资源用于执行');
    // Aliases: a URL by its address, a file by its text.
    expect(r.ctx.getVariable('site')).toBe('https://example.test/x');
    expect(r.ctx.resolveVariables('use {{notes.txt}}')).toBe('use note text');
  });

  it('a heavy file the prompt does not name is not parsed, in any case of its name, except in a script node', async () => {
    await asset({ id: 'p', type: 'pdf', name: 'Report.PDF', path: '/d/report.pdf' });
    await bind('n1', 'p');
    await bind('n2', 'p');
    await bind('n3', 'p');
    const r = rig({ texts: { '/d/report.pdf': 'pdf words' } });
    await r.loader.injectNodeAssets(node('n1', 'summarise the attachment'), r.ctx, 'f1');
    await r.loader.injectNodeAssets(node('n2', 'summarise report.pdf'), r.ctx, 'f1');
    await r.loader.injectNodeAssets(node('n3', '', { actionType: 'script' }), r.ctx, 'f1');
    expect(loaded(r, 'n1')[0].content).toBe('[系统提示: 该文件内容未加载 (智能优化)。如需分析此文件，请在提示词中明确提及文件名 "Report.PDF" 或变量名]');
    expect(loaded(r, 'n2')[0].content).toBe('pdf words');
    expect(loaded(r, 'n3')[0].content).toBe('pdf words');
    expect(r.parsed).toEqual(['/d/report.pdf', '/d/report.pdf']);
  });
});

describe('output records and names', () => {
  it('reads node and application outputs from the run and resolves names nobody bound', async () => {
    await asset({ id: 'no', type: 'json', name: '节点1：结果', metadata: { subType: 'expected_output', nodeId: 'up' } });
    await asset({ id: 'ao', type: 'data', name: '应用：表单', metadata: { source: '应用输出', subType: 'app_output', sourceAppName: '表单', variable: '$APP_X', lastResult: 'stored' } });
    await asset({ id: 'web', type: 'url', name: 'Docs', path: 'https://docs.test', metadata: { url: 'https://docs.test/' } });
    await asset({ id: 'so', type: 'data', name: '脚本：calc', metadata: { subType: 'script_output', sourceAppName: 'calc', lastResult: { n: 3 } } });
    await asset({ id: 'img', type: 'image', name: 'logo', path: '/d/logo.png' });
    await asset({ id: 'none', type: 'data', name: 'empty' });
    await bind('n1', 'no');
    await bind('n1', 'ao');
    const r = rig();
    r.ctx.setNodeOutput('up', { _type: 'data_container', result: 'upstream result' });
    r.ctx.setVariable('应用：表单', 'fresh answer');
    await r.loader.injectNodeAssets(node('n1', '{{结果}} {{DOCS}} {{脚本：calc}} {{logo}} {{empty}} {{missing}} {{结果[2]}}'), r.ctx, 'f1');
    expect(loaded(r, 'n1').map((a) => a.content)).toEqual(['upstream result', 'fresh answer']);
    expect(r.ctx.getVariable('结果')).toBe('upstream result');
    expect(r.ctx.getVariable('DOCS')).toBe('https://docs.test/');
    expect(r.ctx.getVariable('脚本：calc')).toBe('{\n  "n": 3\n}');
    expect(r.ctx.getVariable('logo')).toBe('/d/logo.png');
    expect(r.lines).toContain('warn 资源 "empty" 找到但无可用值（无 URL 或路径）');
    expect(r.lines).toContain('warn 未找到名为 "missing" 的工作流资源');
    expect(r.lines.find((l) => l.includes('未解析的资源引用'))).toBe('info 发现 5 个未解析的资源引用: DOCS, 脚本：calc, logo, empty, missing');
  });

  it('preloads earlier runs\' outputs without overwriting what this run already has', async () => {
    await asset({ id: 'r1', type: 'data', name: '节点1：大纲', path: '/runs/n1', metadata: { subType: 'actual_output', nodeId: 'n1', files: [], summary: 's', dataContainerPath: '/runs/n1/data.json' } });
    await asset({ id: 'r2', type: 'data', name: '节点2：正文', metadata: { subType: 'actual_output', nodeId: 'n2', files: [], dataContainerPath: '/runs/missing.json' } });
    await asset({ id: 'r3', type: 'data', name: '节点3：已有', metadata: { subType: 'actual_output', nodeId: 'n3', files: [] } });
    await asset({ id: 'a1', type: 'data', name: '应用：问卷', metadata: { subType: 'app_output', sourceAppName: '问 卷', variable: '$APP_1', lastResult: 'answers' } });
    await asset({ id: 'a2', type: 'data', name: '应用：登录', metadata: { subType: 'app_output', sourceAppName: '登录', lastResult: 'old' } });
    const r = rig({ texts: { '/runs/n1/data.json': '{"result":"outline text"}' } });
    r.ctx.setNodeOutput('n3', 'this run');
    r.ctx.setVariable('登录', 'this run');
    await r.loader.preloadUpstreamOutputs('f1', r.ctx);
    expect(r.ctx.getNodeOutput('n1')).toMatchObject({ _type: 'data_container', variable: '$F_NODE_N1', nodeTitle: '节点1：大纲', result: 'outline text', nodeDir: '/runs/n1', status: 'completed' });
    expect(r.ctx.getVariable('大纲')).toBe(r.ctx.getNodeOutput('n1'));
    expect(r.ctx.getNodeOutput('n2')).toMatchObject({ result: '' });
    expect(r.lines).toContain('warn data.json 读取失败: /runs/missing.json');
    expect(r.ctx.getNodeOutput('n3')).toBe('this run');
    for (const k of ['问 卷', 'preApp_问_卷', '$APP_1', '应用：问卷']) expect(r.ctx.getVariable(k)).toBe('answers');
    expect(r.ctx.getVariable('登录')).toBe('this run');
  });
});

describe('knowledge bases', () => {
  it('cuts a long base at 50,000 characters, says when one is empty or fails, and publishes its id', async () => {
    await asset({ id: 'k1', type: 'kb', name: 'Big', metadata: { kb_id: 'kb-big' } });
    await asset({ id: 'k2', type: 'kb', name: 'Empty' });
    await asset({ id: 'k3', type: 'file', name: 'Broken', metadata: { isKnowledgeBase: true } });
    await bind('n1', 'k1');
    await bind('n2', 'k2');
    await bind('n3', 'k3');
    const chunks: Record<string, { text: string }[]> = { 'kb-big': [{ text: 'x'.repeat(30_000) }, { text: 'y'.repeat(29_998) }], k2: [] };
    const r = rig({
      knowledge: knowledge({
        getProjectChunks: async (id) => {
          if (!(id in chunks)) throw new Error('no table');
          return chunks[id];
        },
      }),
    });
    await r.loader.injectNodeAssets(node('n1', '', {}, 'Ask'), r.ctx, 'f1');
    const big = loaded(r, 'n1')[0].content;
    expect(big.length).toBe(50_000 + '\n\n...(知识库内容过长，已截断。原文共 60000 字符)'.length);
    expect(big.endsWith('y\n\n...(知识库内容过长，已截断。原文共 60000 字符)')).toBe(true);
    expect(r.ctx.getVariable('kbProjectId')).toBe('kb-big');
    expect(r.ctx.getVariable('Ask_kbProjectId')).toBe('kb-big');
    await r.loader.injectNodeAssets(node('n2'), r.ctx, 'f1');
    expect(loaded(r, 'n2')[0].content).toBe('[知识库 Empty 中没有找到任何已索引的内容，请确认知识库已完成索引]');
    await r.loader.injectNodeAssets(node('n3'), r.ctx, 'f1');
    expect(loaded(r, 'n3')[0].content).toBe('[知识库 Broken 加载失败: no table]');
  });

  it('restores the id of the flow\'s own newest base, never one of another flow', async () => {
    await asset({ id: 'mine', type: 'kb', name: 'Mine', metadata: { kb_id: 'kb-mine' } });
    await asset({ id: 'theirs', type: 'kb', name: 'Theirs', flow: 'f2', metadata: { kb_id: 'kb-theirs' } });
    await asset({ id: 'shared', type: 'kb', name: 'Shared', flow: null, metadata: { kb_id: 'kb-shared' } });
    const r = rig();
    await r.loader.injectNodeAssets(node('n1', 'hello'), r.ctx, 'f1');
    expect(r.ctx.getVariable('kbProjectId')).toBe('kb-mine');
    const other = rig();
    await db.execute(`DELETE FROM assets WHERE id = 'mine'`);
    await other.loader.injectNodeAssets(node('n1', 'hello'), other.ctx, 'f1');
    expect(other.ctx.variables.has('kbProjectId')).toBe(false);
  });
});

describe('indexing for retrieval', () => {
  it('chunks windows of 500 every 450, leaves out blank ones and ends with the one reaching the end', () => {
    const cases: [string, number[]][] = [
      ['', []],
      [' '.repeat(800), []],
      ['a'.repeat(500), [500]],
      ['a'.repeat(501), [500, 51]],
      ['a'.repeat(950), [500, 500]],
      ['a'.repeat(951), [500, 500, 51]],
    ];
    for (const [t, lengths] of cases) expect(chunkWindows(t).map((c) => c.length)).toEqual(lengths);
    const mixed = 'a'.repeat(450) + ' '.repeat(500) + 'b'.repeat(10);
    expect(chunkWindows(mixed).map((c) => c.trim()[0])).toEqual(['a', 'b']);
    let n = 0;
    const chunks = retrievalChunks(mixed, '/d/a.txt', () => 'u' + ++n);
    expect(chunks.map((c) => [c.id, JSON.parse(c.metadata)])).toEqual([
      ['u1', { source: '/d/a.txt', filename: 'a.txt', chunk_index: 0 }],
      ['u2', { source: '/d/a.txt', filename: 'a.txt', chunk_index: 1 }],
    ]);
  });

  it('a 600,000-character text file is indexed in batches of 20, the same amount of PDF text is not', async () => {
    await asset({ id: 't', type: 'txt', name: 'big.txt', path: '/d/big.txt' });
    await asset({ id: 'p', type: 'pdf', name: 'big.pdf', path: '/d/big.pdf' });
    await bind('n1', 't');
    await bind('n2', 'p');
    const text = 'word '.repeat(120_000);
    const k = knowledge();
    const r = rig({ knowledge: k, texts: { '/d/big.txt': text, '/d/big.pdf': text } });
    await r.loader.injectNodeAssets(node('n2', 'read big.pdf'), r.ctx, 'f1');
    expect(r.batches).toEqual([]);
    await r.loader.injectNodeAssets(node('n1', 'read it', {}, 'Reader'), r.ctx, 'f1');
    const total = chunkWindows(text).length;
    expect(r.batches.length).toBe(Math.ceil(total / 20));
    expect(r.batches.every((b) => b.projectId === 'kb-new' && b.chunks.length <= 20)).toBe(true);
    expect(k.made).toEqual(['big']);
    expect(k.ingested).toEqual(['kb-new:' + total]);
    expect(r.ctx.getVariable('Reader_kbProjectId')).toBe('kb-new');
    expect(r.lines).toContain('info 向量化索引全部完成，RAG 查询已就绪');
  });

  it('chunks a document from its parsed text, not from its bytes', async () => {
    await asset({ id: 'd', type: 'word', name: 'spec.docx', path: '/d/spec.docx' });
    await bind('n1', 'd');
    const words = '第一章 需求说明。'.repeat(30);
    const r = rig({ knowledge: knowledge(), texts: { '/d/spec.docx': words } });
    await r.loader.injectNodeAssets(node('n1', 'spec.docx', { advancedConfig: { ragEnabled: true } }), r.ctx, 'f1');
    expect(r.batches.flatMap((b) => b.chunks.map((c) => c.content)).join('')).toBe(words);
  });

  it('two nodes of one layer bound to the same e-book make one knowledge base', async () => {
    await asset({ id: 'b', type: 'epub', name: 'book.epub', path: '/d/book.epub' });
    await bind('n1', 'b');
    await bind('n2', 'b');
    let calls = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const r = rig({
      knowledge: knowledge({
        ingestEpub: async () => {
          calls++;
          await gate;
          return { kbId: 'kb-book' };
        },
      }),
      texts: { '/d/book.epub': '# 书籍信息\n' + '- 章节：'.repeat(20) },
    });
    const both = Promise.all([r.loader.injectNodeAssets(node('n1', 'book.epub'), r.ctx, 'f1'), r.loader.injectNodeAssets(node('n2', 'book.epub'), r.ctx, 'f1')]);
    await new Promise((x) => setTimeout(x, 20));
    release();
    await both;
    expect(calls).toBe(1);
    expect(r.ctx.getVariable('kbProjectId')).toBe('kb-book');
    expect(r.ctx.variables.has('_epubIngesting')).toBe(false);
  });
});

describe('uploaded files', () => {
  it('finds a file path in an uploaded value, web addresses aside', () => {
    const cases: [string, string | null][] = [
      ['用户上传: /home/u/书.pdf', '/home/u/书.pdf'],
      ['C:\\Users\\u\\a.docx 已上传', 'C:\\Users\\u\\a.docx'],
      ['D:/data/x.markdown', 'D:/data/x.markdown'],
      ['see https://host.test/a/b.pdf only', null],
      ['//server/share/t.json', '//server/share/t.json'],
      ['/tmp/archive.zip', null],
      ['no path here.txt', null],
    ];
    for (const [v, want] of cases) expect(uploadedPath(v)).toBe(want);
  });

  it('reads an uploaded document into the names that held its path, cut at 40,000 characters', async () => {
    const r = rig({ texts: { '/home/u/书.pdf': 'z'.repeat(45_000) } });
    r.ctx.setVariable('上传文件', '/home/u/书.pdf');
    r.ctx.setVariable('doc', '/home/u/书.pdf');
    await r.loader.injectNodeAssets(node('n1', 'read {{doc}}'), r.ctx, 'f1');
    const v = String(r.ctx.getVariable('上传文件'));
    expect(v).toBe('z'.repeat(40_000) + '\n\n...(内容过长，已截断。原文共 45000 字符)');
    expect(r.ctx.getVariable('doc')).toBe(v);
    expect(r.ctx.variables.has('_epubIngesting')).toBe(false);
  });

  it('an uploaded picture in an image-model node becomes its first reference, not OCR text', async () => {
    await asset({ id: 't', type: 'txt', name: 'style.txt', path: '/d/style.txt' });
    await bind('n1', 't');
    const r = rig({ texts: { '/d/style.txt': 'flat colours' } });
    r.ctx.setVariable('上传文件', '/home/u/cat.png');
    await r.loader.injectNodeAssets(node('n1', 'draw', { model: 'img-1' }), r.ctx, 'f1');
    const list = loaded(r, 'n1');
    expect(list.map((a) => a.id)).toEqual(['hmi_upload_n1__home_u_cat_png', 't']);
    expect(list[0]).toMatchObject({ name: 'cat.png', content: '/home/u/cat.png', metadata: { subType: 'hmi_runtime_media', isRuntimeHmiUpload: true, sourceVariable: '上传文件' } });
    expect(r.parsed).toEqual(['/d/style.txt']);
  });
});

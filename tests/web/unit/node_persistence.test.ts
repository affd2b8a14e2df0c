// A node's result kept as files of its run folder, in a real folder: cleaning, HTML told from
// Markdown, media pulled from data URLs, a loopback media server and local files (only media
// from the user's folders), sections, manifest.json, data.json, the output record and run folders.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { copyFile, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { cleanText, detectHtmlDocument, extractSections } from '../../../web/flow/output_text';
import { createRunFolder, NodePersistence, type PersistenceDeps } from '../../../web/flow/node_persistence';
import type { AssetEntry } from '../../../web/flow/list_store';

describe('cleaning', () => {
  it('drops a chatty opener and closer, reasoning and rules', () => {
    const answer = ['好的，以下是本周的总结：', '', '# 周报', '本周完成了三件事。', '', '希望对你有帮助！'].join('\n');
    expect(cleanText(answer)).toBe('# 周报\n本周完成了三件事。');
    expect(cleanText('<think>\nplan\n</think>\n---\n正文\n\n\n\n\n\n结尾\n***')).toBe('正文\n\n\n结尾');
    expect(cleanText('当然可以！\n内容\n如有任何问题请告诉我\n祝您工作顺利')).toBe('内容');
    // Nothing but chatter at the end: the end stays.
    expect(cleanText('希望对你有帮助')).toBe('希望对你有帮助');
    expect(cleanText('')).toBe('');
  });

  it('tells an HTML document from Markdown that mentions one', () => {
    const doc = '<!DOCTYPE html>\n<html><body>hi</body></html>';
    expect(detectHtmlDocument('这是页面：\n```html\n' + doc + '\n```\n说明')).toBe(doc);
    expect(detectHtmlDocument('```HTML\n<html lang="zh">\n<p>unclosed\n```')).toBe('<html lang="zh">\n<p>unclosed');
    expect(detectHtmlDocument(doc)).toBe(doc);
    expect(detectHtmlDocument('前言\n' + doc + '\n后记')).toBe(doc);
    // An opening tag in the middle of Markdown, never closed, is not a document.
    expect(detectHtmlDocument('# 说明\n页面以 <html lang="zh"> 开头，\n<html lang="zh">\n然后是正文')).toBeNull();
    expect(detectHtmlDocument('```html\n<div>fragment</div>\n```')).toBeNull();
  });

  it('finds sections by headings, Chinese numbering or increasing numbers', () => {
    expect(extractSections('intro\n# A\na\n## B\n# C\nc').map((s) => [s.index, s.title, s.content])).toEqual([
      [1, 'A', 'a'],
      [2, 'C', 'c'],
    ]);
    expect(extractSections('一、背景\n内容1\n第二章 方法\n内容2').map((s) => s.title)).toEqual(['一、背景', '第二章 方法']);
    expect(extractSections('1. A\n2. b').map((s) => [s.title, s.content])).toEqual([
      ['1. A', 'A'],
      ['2. b', 'b'],
    ]);
    expect(extractSections('2. A\n3. b')).toEqual([]);
    expect(extractSections('1. A\n1. b')).toEqual([]);
  });
});

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
let server: Server;
let base = '';
let hits: string[] = [];
beforeAll(async () => {
  server = createServer((req, res) => {
    hits.push(req.url ?? '');
    if (req.url === '/a.png') res.writeHead(200, { 'content-type': 'image/png' }).end(PNG);
    else if (req.url === '/clip.mp4') res.writeHead(200, { 'content-type': 'video/mp4' }).end(Buffer.alloc(64));
    else res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

let root = '';
let outside = '';
let saved: AssetEntry[] = [];
let assets: AssetEntry[] = [];
const FLOW = { id: 'f1', name: 'F', canvas_data: '{}', flow_config: { shortId: 'K7Q2ZP' } };

// The backend's media download as the test sees it: "media.example" is this test's server.
const download: PersistenceDeps['download'] = async (url, target) => {
  const res = await fetch(url.replace('https://media.example', base));
  if (!res.ok) throw new Error(`Download failed with status: ${res.status}`);
  await writeFile(target, Buffer.from(await res.arrayBuffer()));
};

function persistence(over: Partial<PersistenceDeps> = {}) {
  return new NodePersistence({
    userDataPath: () => root,
    files: {
      exists: (p) => stat(p).then(() => true, () => false),
      mkdir: (p) => mkdir(p, { recursive: true }).then(() => {}),
      readTextFile: (p) => readFile(p, 'utf8'),
      writeTextFile: (p, t) => writeFile(p, t),
      writeFile: (p, d) => writeFile(p, d),
      copyFile: (a, b) => copyFile(a, b),
    },
    download,
    flow: (id) => (id === 'f1' ? FLOW : undefined),
    fetchNodeRecords: async () => assets,
    saveAsset: async (a) => void saved.push(a),
    now: () => new Date(2026, 2, 5, 9, 7, 3),
    ...over,
  });
}

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'np-'));
  outside = mkdtempSync(join(tmpdir(), 'np-out-'));
  saved = [];
  assets = [];
  hits = [];
});
afterEach(() => {
  rmSync(root, { recursive: true, force: true });
  rmSync(outside, { recursive: true, force: true });
});

const RUN = 'artifacts_0305_090703';
const nodeDir = (n: number) => join(root, 'flows/flow_K7Q2ZP', RUN, `node_${n}`);
const opts = { flowId: 'f1', currentArtifactsDir: RUN, nodeTitle: '报告' };
const b64 = (bytes: Buffer, mime: string) => `data:${mime};base64,${bytes.toString('base64')}`;

describe('persisting a node output', () => {
  it('writes the cleaned Markdown, its media, manifest and data container, and marks the output record', async () => {
    assets = [{ id: 'out1', flow_id: 'f1', node_id: 'n3', type: 'data', name: 'x', path: '', metadata: { subType: 'expected_output', keep: 1 } }];
    const text = [
      '好的，以下是结果',
      '# 图表',
      `![a](${b64(PNG, 'image/png')}) ![b](${b64(PNG, 'image/jpeg')})`,
      `![远程](https://media.example/a.png) ![坏](https://media.example/missing.png)`,
      '# 说明',
      'asset ![x](asset:abc)',
    ].join('\n');
    const c = await persistence().persistNodeOutput('n3', 3, { content: text }, opts);
    const dir = nodeDir(3);
    expect(readdirSync(dir).sort()).toEqual(['data.json', 'manifest.json', 'node_03_image_01.png', 'node_03_image_02.jpg', 'node_03_image_03.png', 'output.md', 'output.raw.txt']);
    expect(c!.result).toContain(`![a](${join(dir, 'node_03_image_01.png')}) ![b](${join(dir, 'node_03_image_02.jpg')})`);
    expect(c!.result).toContain(`![远程](${join(dir, 'node_03_image_03.png')}) ![坏](https://media.example/missing.png)`);
    expect(c!.result.startsWith('# 图表')).toBe(true);
    expect(readFileSync(join(dir, 'output.md'), 'utf8')).toBe(c!.result);
    expect(c!.files.at(-1)).toEqual({ name: 'missing.png', type: 'image', path: 'https://media.example/missing.png' });
    expect(c!.summary).toBe('包含 1份文本(output.md), 3份图片, 2个段落(可通过[N]索引引用)');
    expect(c!.sections.map((s) => s.title)).toEqual(['图表', '说明']);
    expect(c!.rawResultFile).toBe('output.raw.txt');
    expect(readFileSync(join(dir, 'output.raw.txt'), 'utf8')).toBe(text);
    expect(JSON.parse(readFileSync(join(dir, 'data.json'), 'utf8'))).toEqual(c);
    const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
    expect(manifest).toMatchObject({ nodeId: 'n3', nodeIndex: 3, nodeTitle: '报告', isHtmlOutput: false, outputs: { textFile: 'output.md' } });
    expect(manifest.executedAt).toMatch(/^2026-03-05T09:07:03[+-]\d\d:\d\d$/);
    expect(manifest.outputs.mediaFiles.at(-1)).toEqual({ type: 'image', path: 'https://media.example/missing.png' });
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ id: 'out1', path: dir, metadata: { keep: 1, subType: 'actual_output', updateTime: '2026-03-05 09:07:03', localDir: dir, managed: true, dataContainerPath: join(dir, 'data.json') } });
  });

  it('keeps a fenced document as output.html and an unchanged answer without a raw copy', async () => {
    const doc = '<!doctype html>\n<html><body>x</body></html>';
    const c = await persistence().persistNodeOutput('n1', 1, '```html\n' + doc + '\n```', opts);
    expect(readFileSync(join(nodeDir(1), 'output.html'), 'utf8')).toBe(doc);
    expect(c).toMatchObject({ result: doc, sections: [], files: [{ name: 'output.html', type: 'html', ext: 'html' }] });
    const plain = await persistence().persistNodeOutput('n2', 2, { data: { a: 1 } }, opts);
    expect(plain!.result).toBe('{\n  "a": 1\n}');
    expect(plain!.rawResultFile).toBeUndefined();
    expect(readdirSync(nodeDir(2)).sort()).toEqual(['data.json', 'manifest.json', 'output.md']);
  });

  it('fetches nothing from addresses that are not public and copies only media of the user folder', async () => {
    mkdirSync(join(root, 'pics'));
    writeFileSync(join(root, 'pics/cat.png'), PNG);
    writeFileSync(join(root, 'pics/notes.txt'), 'secret');
    writeFileSync(join(outside, 'id.png'), PNG);
    const text = [
      `![v](${base}/clip.mp4)`,
      `![m](http://[::ffff:127.0.0.1]:${new URL(base).port}/a.png)`,
      `![c](${join(root, 'pics/cat.png')})`,
      '![r](pics/cat.png)',
      `![t](${join(root, 'pics/notes.txt')})`,
      `![o](${join(outside, 'id.png')})`,
      `![u](${root}/pics/../../${outside.split('/').pop()}/id.png)`,
      `![g](${join(root, 'pics/gone.png')})`,
    ].join('\n');
    const c = await persistence().persistNodeOutput('n4', 4, text, opts);
    expect(hits).toEqual([]);
    expect(readdirSync(nodeDir(4)).filter((f) => f.startsWith('node_')).sort()).toEqual(['node_04_image_02.png', 'node_04_image_03.png']);
    expect(c!.result.split('\n')).toEqual([
      `![v](${base}/clip.mp4)`,
      `![m](http://[::ffff:127.0.0.1]:${new URL(base).port}/a.png)`,
      `![c](${join(nodeDir(4), 'node_04_image_02.png')})`,
      `![r](${join(nodeDir(4), 'node_04_image_03.png')})`,
      `![t](${join(root, 'pics/notes.txt')})`,
      `![o](${join(outside, 'id.png')})`,
      `![u](${root}/pics/../../${outside.split('/').pop()}/id.png)`,
      `![g](${join(root, 'pics/gone.png')})`,
    ]);
    // The refused addresses are listed as not fetched; the refused files are not listed at all.
    expect(c!.files.map((f) => [f.type, f.name ?? null])).toEqual([
      ['text', 'output.md'],
      ['video', 'clip.mp4'],
      ['image', 'a.png'],
      ['image', 'node_04_image_02.png'],
      ['image', 'node_04_image_03.png'],
      ['image', 'gone.png'],
    ]);
  });

  it('gives up without a short id or user folder, and a broken folder does not fail the node', async () => {
    expect(await persistence({ userDataPath: () => null }).persistNodeOutput('n', 1, 'x', opts)).toBeNull();
    expect(await persistence().persistNodeOutput('n', 1, 'x', { ...opts, flowId: 'unknown' })).toBeNull();
    expect(await persistence().persistNodeOutput('n', 1, 'x', { ...opts, currentArtifactsDir: '../../etc' })).toBeNull();
    writeFileSync(join(root, 'flows'), 'a file where the folder goes');
    expect(await persistence().persistNodeOutput('n', 1, 'x', opts)).toBeNull();
  });

  it('lists a container before the result files of the same name', () => {
    const p = persistence();
    const c = { files: [{ name: 'output.md', type: 'text', path: '/d/output.md' }] } as never;
    expect(p.buildFinalOutput('text', c)).toEqual({ content: 'text', files: [{ name: 'output.md', type: 'text', path: '/d/output.md' }] });
    expect(p.buildFinalOutput({ content: 't', files: [{ name: 'OUTPUT.MD' }, { name: 'b.png' }] }, c)).toEqual({
      content: 't',
      files: [{ name: 'output.md', type: 'text', path: '/d/output.md' }, { name: 'b.png' }],
    });
    expect(p.buildFinalOutput('raw', null)).toBe('raw');
  });
});

describe('run folders', () => {
  it('gives a second run in the same second a folder of its own', async () => {
    const files = { exists: (p: string) => stat(p).then(() => true, () => false), mkdir: (p: string) => mkdir(p, { recursive: true }).then(() => {}) };
    const at = new Date(2026, 0, 9, 8, 5, 1);
    const names = [];
    for (let i = 0; i < 3; i++) names.push(await createRunFolder(files as never, join(root, 'flows/flow_K7Q2ZP'), at));
    expect(names).toEqual(['artifacts_0109_080501', 'artifacts_0109_080501_2', 'artifacts_0109_080501_3']);
    expect(await persistence().createRunFolder('f1')).toBe('artifacts_0305_090703');
  });
});

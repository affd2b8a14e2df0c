// A knowledge base made as a new user makes one, in the flow editor's resource panel of the real
// program with the tiny embedding model: three documents (a PDF, a Word file, an e-book) picked
// in the form, indexing watched in the list, the base bound to an AI node whose test run sends
// its text to the model, an edit refused while indexing, and deletion removing its folder, its
// vectors and its chunks.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { routeCalls } from './harness';
import { installTinyModel } from './tiny_model';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import { makeDocx, makePdf, makeZip, wordParagraph } from '../unit/support/documents';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'kb-root');
const picks: string[][] = [];
const messages: string[] = [];
let inputs = '';
let removeModel = () => {};
const shots = process.env.ORBITANE_SHOTS;

const CONTAINER = '<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>';
const OPF = '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/"><metadata><dc:title>书</dc:title></metadata><manifest><item id="a" href="a.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="a"/></spine></package>';

beforeAll(async () => {
  removeModel = installTinyModel(env.ob.home);

  inputs = join(user.root(), 'inputs');
  mkdirSync(inputs, { recursive: true });
  writeFileSync(join(inputs, 'manual.pdf'), makePdf([[{ text: 'ALPHA-PDF the manual says hello', size: 12, y: 700 }]]));
  writeFileSync(join(inputs, 'notes.docx'), await makeDocx(wordParagraph('BETA-DOCX meeting notes')));
  writeFileSync(join(inputs, 'story.epub'), await makeZip({ 'META-INF/container.xml': CONTAINER, 'OEBPS/content.opf': OPF, 'OEBPS/a.xhtml': '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><h1>第一章</h1><p>GAMMA-EPUB once upon a time</p></body></html>' }));
  await routeCalls(user.context(), (cmd, args) => {
    if (cmd === 'plugin:dialog|open') return { result: picks.shift() ?? null };
    if (cmd === 'plugin:dialog|ask') return { result: true };
    if (cmd === 'plugin:dialog|message') return (messages.push(String(args.title) + ': ' + String(args.message)), { result: null });
    return undefined;
  });
  await user.main().evaluate(async () => {
    const nodes = [{ id: 'q1', title: '问答', config: { actionType: 'semantic', prompt: '总结资料' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-kb-1', name: '资料问答', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'KB1234' }) });
  });
}, 60_000);

afterAll(() => removeModel());

const chunksOf = (id: string) => user.main().evaluate(async (kb) => (await window.__run.db.db!.select<{ content: string }[]>('SELECT content FROM document_chunks WHERE project_id = $1', [kb])).map((r) => r.content), id);

async function openPanel(): Promise<Page> {
  const page = await user.open('flow-editor.html', 'flow-editor-flow-kb-', { flowId: 'flow-kb-1' }, '[data-flow-editor]');
  await page.setViewportSize({ width: 1280, height: 820 });
  await page.click('[data-action=resources]');
  await page.waitForSelector('[data-resource-panel-body]');
  await page.click('[data-tab=kb]');
  return page;
}

describe('knowledge bases in the resource panel', () => {
  it('made from a PDF, a Word file and an e-book, indexed, read by an AI node, then deleted with its folder and vectors', { timeout: 180_000 }, async () => {
    const page = await openPanel();
    await page.click('[data-action=new-kb]');
    await page.fill('[data-kb-form] [data-field=name]', '产品资料');
    await page.fill('[data-kb-form] [data-field=description]', '手册、会议纪要和故事');
    picks.push([join(inputs, 'manual.pdf'), join(inputs, 'notes.docx'), join(inputs, 'story.epub')]);
    await page.click('[data-kb-form] [data-action=add-files]');
    await expect.poll(() => page.$$eval('[data-kb-files] [data-file]', (els) => els.map((e) => e.getAttribute('data-file'))), { timeout: 10_000 }).toEqual(['manual.pdf', 'notes.docx', 'story.epub']);
    // The same file again is refused.
    picks.push([join(inputs, 'notes.docx')]);
    await page.click('[data-kb-form] [data-action=add-files]');
    await expect.poll(() => page.textContent('[data-kb-form] [data-notice]'), { timeout: 10_000 }).toBe('已有相同文件：notes.docx');
    if (shots) await page.screenshot({ path: join(shots, 'kb-form.png') });

    await page.click('[data-kb-form] [data-action=save]');
    await page.waitForSelector('[data-kb-form]', { state: 'detached' });
    const item = '[data-resource="产品资料"]';
    await page.waitForSelector(item);
    await expect.poll(() => page.textContent(`${item} [data-kb-status]`), { timeout: 60_000 }).toMatch(/^就绪 · [1-9]\d* 段$/);
    if (shots) await page.screenshot({ path: join(shots, 'kb-list.png') });
    const kb = await user.main().evaluate(async () => (await window.__run.db.db!.select<{ id: string; metadata: string }[]>(`SELECT id, metadata FROM assets WHERE type = 'kb'`))[0]);
    expect(kb.id).toMatch(/^kb_[0-9a-f]{4}$/);
    expect(JSON.parse(kb.metadata)).toMatchObject({ name: '产品资料', status: 'ready', fileCount: 3, kb_type: 'local' });
    const stored = (await chunksOf(kb.id)).join('\n');
    for (const mark of ['ALPHA-PDF', 'BETA-DOCX', 'GAMMA-EPUB']) expect(stored).toContain(mark);
    // The user's own data folder holds the base's folder, with its vectors.
    const folder = join(user.root(), 'profiles', 'u1', 'kb', kb.id);
    expect(existsSync(folder)).toBe(true);
    const query = (id: string) => user.main().evaluate((kbId) => window.__ORBITANE__!.core.invoke('plugin_kb_query', { projectId: kbId, query: 'ALPHA-PDF manual', topK: 3 }).catch(() => []), id) as Promise<[string, number][]>;
    expect((await query(kb.id)).map(([t]) => t).join()).toContain('ALPHA-PDF');

    // Bound to the node, the base's text reaches the model in the node's test run.
    await user.main().evaluate(async (id) => window.__run.flows.bindAssetToNode('flow-kb-1', 'q1', id, 'input'), kb.id);
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['已总结']) }]));
    await page.click('[data-flow-node-index="0"]');
    await page.click('[data-action=test-run]');
    await page.waitForSelector('[data-action=close-result]', { timeout: 30_000 });
    const sent = JSON.stringify(env.fake.seen('/v1/chat/completions').at(-1)!.json);
    for (const mark of ['ALPHA-PDF', 'BETA-DOCX', 'GAMMA-EPUB']) expect(sent).toContain(mark);
    await page.click('[data-action=close-result]');

    if (!(await page.$('[data-resource-panel-body]'))) await page.click('[data-action=resources]');
    await page.click('[data-tab=kb]');
    await page.click(`${item} [data-action=delete]`);
    await page.waitForSelector(item, { state: 'detached', timeout: 20_000 });
    await expect.poll(() => existsSync(folder), { timeout: 10_000 }).toBe(false);
    expect(await chunksOf(kb.id)).toEqual([]);
    // The vectors went with the folder: the store answers nothing for the base any more.
    expect(await query(kb.id)).toEqual([]);
    await page.close();
  });

  it('a base that is indexing opens its form locked', { timeout: 60_000 }, async () => {
    await user.main().evaluate(async () => {
      await window.__run.flows.saveAsset({ id: 'kb_busy', flow_id: null, type: 'kb', name: '索引中的库', path: '', metadata: { name: '索引中的库', kb_type: 'local', status: 'indexing', paths: ['/x/a.pdf'], isKnowledgeBase: true } });
    });
    const page = await openPanel();
    await page.click('[data-resource="索引中的库"] [data-action=edit-kb]');
    await page.waitForSelector('[data-kb-form][data-locked]');
    expect(await page.textContent('[data-kb-locked]')).toContain('知识库正在建立索引中，必须等待索引完成后才能修改配置。');
    expect(await page.isDisabled('[data-kb-form] [data-action=save]')).toBe(true);
    expect(await page.isDisabled('[data-kb-form] [data-field=name]')).toBe(true);
    if (shots) await page.screenshot({ path: join(shots, 'kb-locked.png') });
    await page.close();
  });

  it('a long text bound to a node is indexed at once from the hint of its node into a hidden base the node retrieves from', { timeout: 60_000 }, async () => {
    const long = join(inputs, 'long.txt');
    writeFileSync(long, 'DELTA-LONG ' + 'x'.repeat(600 * 1024));
    await user.main().evaluate(async (path) => {
      await window.__run.flows.saveAsset({ id: 'asset-long', flow_id: 'flow-kb-1', type: 'txt', name: 'long.txt', path, metadata: { size: 600 * 1024 } });
      await window.__run.flows.bindAssetToNode('flow-kb-1', 'q1', 'asset-long', 'input');
    }, long);
    const page = await openPanel();
    await page.click('[data-flow-node-index="0"]');
    await page.click('[data-long-hint] [data-action=index-now]');
    // The knowledge client and its document readers load with this first use.
    await expect.poll(() => messages.at(-1), { timeout: 20_000 }).toBe('索引已启动: 已开始为您后台索引 1 个文件，将在完成后自动生效。');
    await page.waitForSelector('[data-long-hint]', { state: 'detached' });
    const made = () => user.main().evaluate(async () => (await window.__run.db.db!.select<{ id: string; name: string; metadata: string }[]>(`SELECT id, name, metadata FROM assets WHERE type = 'kb' AND name LIKE '[Auto]%'`)).map((r) => ({ id: r.id, name: r.name, meta: JSON.parse(r.metadata) })));
    await expect.poll(async () => (await made())[0]?.meta.status, { timeout: 30_000 }).toBe('ready');
    const [kb] = await made();
    expect(kb).toMatchObject({ name: '[Auto] long.txt', meta: { hidden: true, description: '自动生成的临时索引' } });
    expect((await chunksOf(kb.id)).join('')).toContain('DELTA-LONG');
    // Not among the user's bases.
    await page.click('[data-tab=kb]').catch(() => {});
    expect(await page.$('[data-resource="[Auto] long.txt"]')).toBeNull();
    await page.close();
  });

  it('a remote base is tested at its /health with its token, which stays in the credential store only', { timeout: 60_000 }, async () => {
    const seen: string[] = [];
    const server = createServer((req, res) => {
      seen.push(`${req.url} ${req.headers.authorization ?? ''}`);
      res.writeHead(req.url === '/rag/health' && req.headers.authorization === 'Bearer rk-SECRET' ? 200 : 401).end('{}');
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    try {
      const page = await openPanel();
      await page.click('[data-action=new-kb]');
      await page.click('[data-kb-form] label:has([data-field=kbType-remote])');
      await page.fill('[data-kb-form] [data-field=name]', '远程资料');
      await page.fill('[data-kb-form] [data-field=endpoint]', `http://127.0.0.1:${(server.address() as AddressInfo).port}/rag`);
      await page.fill('[data-kb-form] [data-field=key]', 'rk-SECRET');
      if (shots) await page.screenshot({ path: join(shots, 'kb-remote.png') });
      await page.click('[data-kb-form] [data-action=save]');
      await expect.poll(() => page.textContent('[data-resource="远程资料"] [data-kb-status]'), { timeout: 20_000 }).toBe('已连接');
      expect(seen).toEqual(['/rag/health Bearer rk-SECRET']);
      const rows = await user.main().evaluate(async () => window.__run.db.db!.select<{ metadata: string }[]>(`SELECT metadata FROM assets WHERE name = '远程资料'`));
      expect(JSON.stringify(rows)).not.toContain('rk-SECRET');
      expect(JSON.parse(rows[0].metadata)).toMatchObject({ kb_type: 'remote', syncStatus: 'success', status: 'ready' });
      await page.close();
    } finally {
      await new Promise<void>((r) => server.close(() => r()));
    }
  });
});

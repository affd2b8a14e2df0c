// The parsing, resource and resource-analysis skills through the skill gateway, over files in
// memory, a recorded backend and a flow whose assets are kept in a list.
import ExcelJS from 'exceljs';
import { beforeEach, describe, expect, it } from 'vitest';
import { OcrParser } from '../../../web/flow/parsers/ocr';
import { parseSkills, resourceSkills, type ResourceAsset } from '../../../web/skills/families/parse_resource_agent';
import type { Invoke } from '../../../web/skills/interop/backend';
import type { SkillPayload } from '../../../web/skills/types';
import { RecordingLog } from './support/memory_desktop';
import { memoryFiles, skillGateway } from './support/skill_gateway';

type Args = Record<string, unknown>;
let files: Map<string, string | Uint8Array>;
let sub: { name: string; payload: SkillPayload }[];
let subFails: boolean;
let activeFlow: string | null;
let saved: ResourceAsset[];
let told: number;
let g: ReturnType<typeof skillGateway>;
let log: RecordingLog;

beforeEach(() => {
  files = new Map();
  sub = [];
  subFails = false;
  activeFlow = 'f1';
  saved = [];
  told = 0;
  log = new RecordingLog();
  const invoke = (async (cmd: string, args: Args) => {
    if (cmd === 'fs_crud_read') return String(files.get(String(args.path)));
    if (cmd === 'resolve_file_path') return '/real/target.pdf';
    if (cmd === 'perform_ocr') return 'OCR 文本';
    throw new Error('unexpected ' + cmd);
  }) as unknown as Invoke;
  const host = { invoke, log, files: memoryFiles(files) };
  const folders: Record<string, { name: string; isDirectory?: boolean }[]> = {
    '/d/pack': [{ name: 'a.png' }, { name: '.hidden' }, { name: 'package.json' }, { name: 'sub', isDirectory: true }, { name: 'b.docx' }],
  };
  let n = 0;
  g = skillGateway([
    ...parseSkills(host, {
      ocr: new OcrParser({ invoke }),
      invokeSkill: async (name, payload) => {
        sub.push({ name, payload });
        return subFails ? { status: 'failed', error: { code: 'EXECUTION_ERROR', message: 'sub failed' }, elapsedMs: 0 } : { status: 'success', data: { from: name }, elapsedMs: 0 };
      },
    }),
    ...resourceSkills(host, {
      activeFlowId: () => activeFlow,
      currentNodeId: () => 'n2',
      assets: () => [{ id: 'x1', name: 'a.pdf', type: 'pdf', path: null, content_path: '/d/a.pdf' }],
      saveAsset: async (a) => void saved.push(a),
      imported: () => void told++,
      stat: async (p) => (p in folders ? { isDirectory: true } : { size: 12 }),
      readDir: async (p) => folders[p],
      uuid: () => 'id' + ++n,
      now: () => new Date('2026-01-02T03:04:05Z'),
    }),
  ]);
});

describe('parsing skills', () => {
  it('parse.excel reads a named sheet in any case or every sheet, and names the sheets it has', async () => {
    const wb = new ExcelJS.Workbook();
    wb.addWorksheet('Sales').addRows([['k', 'v'], ['a', 1], ['b', 2]]);
    wb.addWorksheet('Other').addRows([['z'], ['q']]);
    files.set('/d/b.xlsx', new Uint8Array(await wb.xlsx.writeBuffer()));
    const one = await g.data('parse.excel', { file_path: '/d/b.xlsx', sheetName: 'sales', maxRows: 1 });
    expect([one.fileName, one.sheet, one.totalRows]).toEqual(['b.xlsx', 'Sales', 2]);
    expect(one.content).toContain('| a | 1 |');
    expect(one.content).not.toContain('| b | 2 |');
    const all = await g.data('parse.excel', { filePath: '/d/b.xlsx' });
    expect([all.totalRows, all.sheets.length]).toEqual([3, 2]);
    expect(all.content).toContain('### Sheet: Other');
    expect(await g.failure('parse.excel', { filePath: '/d/b.xlsx', sheetName: 'none' })).toContain('未找到名为 "none" 的 Sheet，可用: Sales, Other');
  });

  it('parse.html converts the page to Markdown and parse.ocr gives the recognised text', async () => {
    files.set('/d/p.html', '<h1>标题</h1><p>正文</p>');
    expect(await g.data('parse.html', { path: '/d/p.html' })).toMatch(/^# 标题\s+正文$/);
    expect(await g.data('parse.ocr', { imagePath: '/d/i.png' })).toBe('OCR 文本');
  });
});

describe('agent.analyze_resource', () => {
  it.each([
    ['https://example.test/a', undefined, 'web.fetch_content', { url: 'https://example.test/a' }],
    ['/d/a.DOCX', undefined, 'parse.word', { filePath: '/d/a.DOCX' }],
    ['/d/a.csv', undefined, 'parse.excel', { filePath: '/d/a.csv' }],
    ['/d/s.png', '描述界面布局', 'ai.screen_analyze', { imagePath: '/d/s.png', instruction: '描述界面布局' }],
    ['/d/s.png', '请 OCR 这张图', 'ocr.extract', { imagePath: '/d/s.png' }],
    ['/d/s.jpg', undefined, 'ocr.extract', { imagePath: '/d/s.jpg' }],
  ])('%s (%s) goes to %s', async (target, instruction, name, payload) => {
    expect(await g.data('agent.analyze_resource', { resourcePathOrUrl: target, instruction })).toEqual({ from: name });
    expect(sub).toEqual([{ name, payload }]);
  });

  it('reads an unknown kind as text, and raises the message of a failed step or an empty target', async () => {
    files.set('/d/notes.log', '日志内容');
    expect(await g.data('agent.analyze_resource', { resourcePathOrUrl: '/d/notes.log' })).toBe('日志内容');
    expect(log.lines.some((l) => l.text.includes('未知后缀 (log)，降级为纯文本直接读取'))).toBe(true);
    expect(await g.failure('agent.analyze_resource', { resourcePathOrUrl: '/d/none.bin' })).toContain('无法提取此文件: ');
    subFails = true;
    expect(await g.failure('agent.analyze_resource', { resourcePathOrUrl: '/d/a.pdf' })).toContain('sub failed');
    expect(await g.failure('agent.analyze_resource', { resourcePathOrUrl: '  ' })).toContain('resourcePathOrUrl');
    expect(await g.failure('parse.pdf', {})).toContain('缺少必填参数：filePath');
  });
});

describe('resource skills', () => {
  it('import a folder with its files, skipping ignored names, and a shortcut as its target', async () => {
    const r = await g.data('resource.import', { paths: ['/d/pack', '/d/link.lnk', '/d/.env'] });
    expect(r).toEqual({ status: 'success', message: 'Successfully imported 4 items into the resource repository.', count: 4 });
    expect(saved.map((a) => [a.name, a.type, a.content_path, a.node_id, a.metadata.subType])).toEqual([
      ['a.png', 'image', '/d/pack/a.png', 'n2', 'image'],
      ['b.docx', 'word', '/d/pack/b.docx', 'n2', 'word'],
      ['pack', 'other', '/d/pack', 'n2', 'folder'],
      ['link.lnk', 'pdf', '/real/target.pdf', 'n2', 'pdf'],
    ]);
    expect(saved[2].metadata).toEqual({ importDate: '2026-01-02T03:04:05.000Z', subType: 'folder', importSource: 'ai_skill_import', childCount: 2 });
    expect(saved[3].metadata).toMatchObject({ size: 12, managed: false });
    expect(told).toBe(1);
  });

  it('need an active flow and paths; list the active flow assets', async () => {
    expect(await g.data('resource.import', { paths: [''] })).toEqual({ status: 'warning', message: 'No paths provided for import.' });
    expect(await g.data('resource.list', {})).toEqual([{ id: 'x1', name: 'a.pdf', type: 'pdf', path: '/d/a.pdf' }]);
    activeFlow = null;
    expect((await g.data('resource.import', { paths: ['/d/a'] })).status).toBe('error');
    expect(await g.data('resource.list', {})).toEqual([]);
    expect(told).toBe(0);
  });
});

// The enricher over real folders: a desktop item named after a known folder resolves to it, a file
// in a file-manager window resolves below that window's folder with its program's icon, an
// untitled window is found by its process, late reports of an older pick are dropped, and the text
// the model reads carries what was learned.
import { existsSync, mkdirSync, mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { ContextEnricher, type EnricherDeps } from '../../../web/assistant/pointer/enricher';
import { buildElementContextText, buildReferencesContextText } from '../../../web/assistant/pointer/context_text';
import type { PickedElement } from '../../../web/assistant/pointer/element';

const home = mkdtempSync(join(tmpdir(), 'ptr-home-'));
const xdgDownloads = join(home, '下载');
mkdirSync(xdgDownloads);
mkdirSync(join(home, 'work'));
writeFileSync(join(home, 'work', 'report.docx'), 'x');

function deps(over: Partial<EnricherDeps> = {}): EnricherDeps & { captured: string[] } {
  const captured: string[] = [];
  return {
    captured,
    browserUrl: async () => null,
    appIcon: async (source) => '/icons/' + source.split('/').pop() + '.png',
    toUrl: (p) => 'asset://localhost' + p,
    exists: async (p) => existsSync(p),
    isDirectory: async (p) => existsSync(p) && statSync(p).isDirectory(),
    home: async () => home,
    knownFolders: async () => ({ desktop: [], downloads: [xdgDownloads], documents: [], pictures: [], music: [], videos: [] }),
    associatedProgram: async (ext) => (ext === '.docx' ? '/usr/bin/libreoffice' : null),
    processPath: async () => null,
    captureWindow: async (key) => (captured.push(key), { success: true, path: '/tmp/' + key + '.png' }),
    captureRegion: async () => ({ success: true, path: '/tmp/region.png' }),
    ocr: async () => '窗口里的字',
    uiaTree: async () => [{ control_type: 'Button', name: 'OK' }, { control_type: 'Button', name: 'Cancel' }, { control_type: 'Edit', name: '' }],
    dataRoot: () => '/data',
    log: { info: () => {}, warn: () => {} },
    ...over,
  };
}

const settle = async (d: { _visual_enrichment_done?: boolean }[]) => vi.waitFor(() => expect(d.at(-1)?._visual_enrichment_done).toBe(true));

describe('ContextEnricher', () => {
  it('the desktop icon 下载 resolves to the desktop\'s downloads folder, as a folder named 下载', async () => {
    const e = new ContextEnricher(deps());
    const r = await e.enrichContextData({ _contextId: 'a', name: 'Downloads', process_name: 'nautilus', control_type: 'ListItem' });
    expect(r).toMatchObject({ resolved_file_path: xdgDownloads, is_directory: true, name: '下载' });
  });

  it('a file in a file-manager window titled with its folder resolves below it, with the icon of the program that opens it', async () => {
    const e = new ContextEnricher(deps());
    const r = await e.enrichContextData({ _contextId: 'b', name: 'report.docx', process_name: 'nautilus', window_title: join(home, 'work') });
    expect(r.resolved_file_path).toBe(join(home, 'work', 'report.docx'));
    expect(r.icon).toBe('asset://localhost/icons/libreoffice.png');
  });

  it('an untitled window is captured by its process name; OCR and the tree arrive in later reports', async () => {
    const d = deps();
    const e = new ContextEnricher(d);
    e.setActiveContextId('c');
    const reports: PickedElement[] = [];
    const r = await e.enrichContextData({ _contextId: 'c', name: '', control_type: 'Pane', process_name: 'gedit', process_path: '/usr/bin/gedit', window_title: '' }, (x) => reports.push(x), e.captureWindowScreenshotEarly({ name: '', process_name: 'gedit' }));
    expect(d.captured[0]).toBe('gedit');
    expect(r._visual_enrichment_done).toBe(false);
    await settle(reports);
    expect(reports.at(-1)).toMatchObject({ screenshot_path: '/tmp/gedit.png', ocr_text: '窗口里的字', uia_tree_count: 3, uia_tree_summary: '  [Button]: OK, Cancel\n  [Edit]: ' });
  });

  it('reports of a pick that is no longer active are dropped', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const e = new ContextEnricher(deps({ ocr: async () => (await slow, 'late') }));
    e.setActiveContextId('old');
    const reports: PickedElement[] = [];
    await e.enrichContextData({ _contextId: 'old', name: 'x', control_type: 'Window', process_name: 'gedit' }, (x) => reports.push(x));
    e.setActiveContextId('new');
    const before = reports.length;
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(reports.length).toBe(before);
  });

  it('OCR text is cut at 3000 characters; a region pick is captured even on the desktop', async () => {
    const e = new ContextEnricher(deps({ ocr: async () => '字'.repeat(3500) }));
    e.setActiveContextId('d');
    const reports: PickedElement[] = [];
    await e.enrichContextData({ _contextId: 'd', name: '', process_name: 'nautilus', ocr_capture_requested: true, ocr_capture_region: [1, 2, 30, 40] }, (x) => reports.push(x));
    await settle(reports);
    expect(reports.at(-1)?.screenshot_path).toBe('/tmp/region.png');
    expect(reports.at(-1)?.ocr_text).toBe('字'.repeat(3000) + '\n...[已截断]');
  });
});

describe('the text the model reads', () => {
  it('one element: its facts, its folder advice and its window', () => {
    const t = buildElementContextText({ name: '文档', control_type: 'ListItem', class_name: 'x', process_name: 'nautilus', resolved_file_path: '/home/u/文档', is_directory: true, is_enabled: false });
    expect(t.split('\n').slice(0, 5)).toEqual(['用户正利用"Kite指针"选中了界面中的一个元素。', '', '【基础信息】', '名称 (Name)：文档', '控件类型 (ControlType)：ListItem']);
    expect(t).toContain('可交互：否（已禁用）');
    expect(t).toContain('该元素对应的本地文件夹绝对路径：/home/u/文档');
    expect(t).toContain('⚡ 窗口定位标识（用于 windowTitle/appTitle 参数）：文档');
    const untitled = buildElementContextText({ name: '', process_name: 'gedit', window_title: '' });
    expect(untitled).toContain('gedit（注意：该应用窗口标题为空，请使用进程名）');
  });

  it('several references: the newest is active, the earlier ones are history', () => {
    const a = { name: 'a.txt', resolved_file_path: '/a.txt' };
    const b = { name: 'b.txt', resolved_file_path: '/b.txt' };
    const t = buildReferencesContextText([{ index: 1, contextData: a }, { index: 2, contextData: b }], b);
    expect(t).toContain('在本次对话中引用了 2 个资源。');
    expect(t.indexOf('⬜ 【历史引用 #1】')).toBeLessThan(t.indexOf('🟢 【当前活跃引用 #2】'));
    expect(t).toContain('📌 引用 #2：b.txt');
    expect(buildReferencesContextText([], null)).toBe('');
  });
});

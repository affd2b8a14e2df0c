// The node stage's views as logic: the text view's blocks and charts, the system steps, locking a
// node and its cached output, the viewer's steps, the desktop shortcut and the input resources.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AssetEntry } from '../../../web/flow/list_store';
import { chartData, chartOption, chartPopupPlace, localAddress, mediaOfImage, parseLooseJson, textBlocks } from '../../../web/workbench/text_view';
import { stepDescription, stepTitle, systemSteps, systemText, type SystemStep } from '../../../web/workbench/system_view';
import { loadLockedCache, localIconPath, nodeOutputAsset, resourceCounts, saveAsName, stepPlayable, toggleLock, toggleShortcut, zoomBy, type LockDeps, type ShortcutDeps } from '../../../web/workbench/stage_actions';
import type { MediaItem } from '../../../web/workbench/stage';

describe('the text view', () => {
  it('turns JSON lists into tables and charts into cards, and drops the run bookkeeping', () => {
    const long = 'y'.repeat(300);
    const content = [
      'Intro',
      '```json',
      '[{"a":1,"b":{"c":2}},{"d":"x"}]',
      '```',
      '```',
      '{"type":"pie","chartTitle":"份额","chartData":[{"name":"A","value":1}]}',
      '```',
      '[{"k":"' + long + '"},{"k":"short"}]',
      '### 🕸️ 知识关联 (Knowledge Graph)',
      'graph lines',
      '### Next',
      '### 检索到的背景信息 (Retrieved Context):',
      'context lines',
      '---',
      '<!-- layout: wide -->End',
    ].join('\n');
    const blocks = textBlocks(content);
    expect(blocks.map((b) => b.kind)).toEqual(['md', 'table', 'md', 'chart', 'md', 'table', 'md']);
    const [, first, , chart, , bare, rest] = blocks;
    expect(first).toEqual({ kind: 'table', caption: 'JSON 数据预览', columns: ['a', 'b', 'd'], rows: [['1', '{"c":2}', '-'], ['-', '-', 'x']] });
    expect(chart).toMatchObject({ kind: 'chart', title: '份额' });
    expect(bare).toMatchObject({ caption: 'JSON 数据预览 (2 条)', rows: [['y'.repeat(200) + '...'], ['short']] });
    expect(rest.kind === 'md' && rest.text).toBe('### Next\n---\nEnd');
  });

  it('reads media behind image syntax and local addresses', () => {
    expect([
      mediaOfImage('/r/a.MKV?x=1', ''),
      mediaOfImage('x', 'generated_video'),
      mediaOfImage('/r/a.ogg', 'generated_audio'),
      mediaOfImage('/r/a.m4a', ''),
      mediaOfImage('data:audio/wav;base64,AA', ''),
      mediaOfImage('/r/a.png', 'x'),
    ]).toEqual([
      { kind: 'video', mime: 'video/x-matroska' },
      { kind: 'video', mime: 'video/mp4' },
      { kind: 'audio', mime: 'audio/ogg' },
      { kind: 'audio', mime: 'audio/mp4' },
      { kind: 'audio', mime: 'audio/mpeg' },
      { kind: 'image', mime: '' },
    ]);
    expect(localAddress('/r/%E5%9B%BE.png')).toBe('asset://localhost/' + encodeURIComponent('/r/图.png'));
    for (const kept of ['https://h/a.png', 'data:image/png;base64,AA', '#x', 'mailto:a@b', 'asset://localhost/x']) expect(localAddress(kept)).toBe(kept);
  });

  it('repairs a model chart and reads its labels and series', () => {
    const loose = '{ "chartType": line, "title": 销量, "chartData": [ {"name": 一月, "value": 3}, {"label": 二月, "val": "5", "ok": true}, {"x": 三月, "y": n/a}, ], }';
    expect(parseLooseJson(loose)).toBeTruthy();
    expect(chartData(parseLooseJson(loose))).toEqual({ type: 'line', title: '销量', labels: ['一月', '二月', '三月'], series: [{ name: '销量', values: [3, 5, 0] }] });
    expect(chartData({ type: 'bar', chartData: { datasets: [{ label: 'S', data: [1, 2] }] } })).toMatchObject({ labels: ['Item 1', 'Item 2'], series: [{ name: 'S', values: [1, 2] }] });
    expect(chartData({ series: [{ type: 'pie', data: [{ value: 4 }] }], xAxis: { data: ['a'] } })).toMatchObject({ type: 'pie', labels: ['a'], series: [{ values: [4] }] });
    expect(chartData({ nothing: 1 })).toBeNull();
    const many = chartOption({ type: 'horizontal-bar', title: '', labels: Array.from({ length: 16 }, (_, i) => 'L' + i), series: [{ name: 's', values: [] }] });
    expect(many).toMatchObject({ title: { text: 'Chart Preview' }, grid: { left: 120 }, yAxis: { type: 'category', inverse: true }, dataZoom: [{ end: 40 }, { end: 40 }] });
    expect(chartOption({ type: 'doughnut', title: 't', labels: ['a'], series: [{ name: 's', values: [1] }] })).toMatchObject({ series: [{ type: 'pie', radius: ['40%', '70%'], center: ['50%', '55%'] }] });
  });

  it.each([
    ['above the card', { left: 100, top: 500, bottom: 540 }, 4, false, 1200, { left: 100, top: 190, width: 400 }],
    ['below a card near the top', { left: 100, top: 200, bottom: 240 }, 4, false, 1200, { top: 250 }],
    ['wider by label, inside the window', { left: 900, top: 500, bottom: 540 }, 10, false, 1200, { left: 690, width: 490 }],
    ['capped at the window less 80', { left: 0, top: 500, bottom: 540 }, 40, false, 1000, { width: 920 }],
    ['horizontal bars keep their width', { left: 0, top: 500, bottom: 540 }, 40, true, 1000, { width: 400 }],
  ])('places the hover chart %s', (_w, card, labels, horizontal, width, want) => expect(chartPopupPlace(card, labels, horizontal, width)).toMatchObject({ ...want, height: 300 }));
});

describe('the system view', () => {
  const step = (skill: string, params: Record<string, unknown> = {}): SystemStep => ({ skill, status: 'success', params, error: '', summary: '', rationale: '' });

  it('keeps desktop steps from the output, or reads them from the log lines', () => {
    const steps = systemSteps({ steps: [{ skill: 'fs.copy', params: { source: '/a', destination: '/b' }, result: { data: 'z'.repeat(130) } }, { skill: 'ai.chat' }, { skill: 'sys.wait', status: 'failed', error: 'late' }] });
    expect(steps.map((s) => [s.skill, s.status, s.summary.length, s.error])).toEqual([
      ['fs.copy', 'success', 120, ''],
      ['sys.wait', 'failed', 0, 'late'],
    ]);
    const fromText = systemSteps({ content: '[STEP 1] ✅ fs.read 成功 读了 3 行\n[STEP 2] ❌ app.open 失败 not found\n[STEP 3] ⚠️ ui.find_text 跳过 none\nother' });
    expect(fromText.map((s) => [s.skill, s.status, s.summary || s.error])).toEqual([
      ['fs.read', 'success', '读了 3 行'],
      ['app.open', 'failed', 'not found'],
      ['ui.find_text', 'skipped', ''],
    ]);
    expect([stepTitle('fs.batch_rename'), stepTitle('sys.get_browser_url'), stepTitle('x.y')]).toEqual(['批量重命名', '获取浏览器URL', 'x.y']);
  });

  it.each([
    [step('fs.copy', { source: '/home/user/projects/a/b/c/d/e/report-final.docx', destination: '/t' }), '.../d/e/report-final.docx → /t'],
    [step('fs.search', { directory: '/d', pattern: '*.pdf' }), ' 在 /d 中搜索 "*.pdf"'],
    [step('sys.kill_app', { pid: 42 }), '终止进程: 42'],
    [step('sys.process_wait', { name: 'gedit', condition: 'exit' }), '等待进程 gedit 退出'],
    [step('sys.window_manage', { action: 'maximize', title: 'Doc' }), '最大化窗口: Doc'],
    [step('sys.window_manage', {}), '操作窗口: 未知窗口'],
    [step('sys.uia_invoke', { name: 'OK', title: 'Dlg' }), '点击控件: OK（Dlg）'],
    [step('sys.clipboard_set', { type: 'image' }), '写入图片到剪贴板'],
    [step('fs.disk_usage', {}), '查询所有磁盘空间使用情况'],
    [step('fs.disk_usage', { drive: 'C' }), '查询 C 盘空间使用情况'],
    [step('input.mouse_click', { button: 'right', x: 1, y: 2 }), '鼠标右键点击 (1, 2)'],
    [step('input.shortcut', { modifiers: ['ctrl', 'shift'], key: 's' }), '快捷键: ctrl+shift+s'],
    [step('screen.capture', {}), '截取屏幕'],
    [step('ui.find_text', { text: '确定' }), '在屏幕中定位文字: "确定"'],
    [step('sys.wait', { ms: 500 }), '等待 500 毫秒'],
    [{ ...step('sys.other'), rationale: 'why' }, 'why'],
  ])('describes %j', (s, text) => expect(stepDescription(s)).toBe(text));

  it('shows the prose before the step log, or a long answer without steps', () => {
    expect(systemText('这是一段超过二十个字符的说明文字，用来介绍这次的操作。⚠️ **系统执行日志** ...', true)).toBe('这是一段超过二十个字符的说明文字，用来介绍这次的操作。');
    expect(systemText('短说明⚠️ **系统执行日志**', true)).toBe('');
    expect(systemText('x'.repeat(60), false)).toBe('x'.repeat(60));
    expect(systemText('x'.repeat(60) + '[STEP 1]', false)).toBe('');
    expect(systemText('short', false)).toBe('');
  });
});

describe('locking a node', () => {
  const asset = (id: string, subType: string, extra: Record<string, unknown> = {}): AssetEntry => ({ id, flow_id: 'f', node_id: 'n1', type: 'file', name: id, path: '', metadata: { subType, ...extra } });
  function deps(assets: AssetEntry[], nodes = [{ id: 'n1', config: { prompt: 'p' } }, { id: 'n2' }]) {
    const d = {
      list: nodes as never[],
      saved: [] as AssetEntry[],
      events: [] as string[],
      nodes: () => d.list,
      setNodes: (n: never[]) => (d.list = n),
      save: vi.fn(async () => {}),
      assets: () => assets,
      flowId: 'f',
      saveAsset: vi.fn(async (a: AssetEntry) => void d.saved.push(a)),
      notifyBind: (a: string, n: string) => d.events.push(`${a}>${n}`),
      warn: vi.fn(),
      toast: vi.fn(),
    };
    return d;
  }

  it('flips the lock, saves, and turns an expected output into the actual one', async () => {
    const d = deps([asset('e', 'expected_output', { dataContainerPath: '/c.json' })]);
    expect(await toggleLock(d.list[0], d as unknown as LockDeps)).toBe(true);
    expect(d.list[0]).toEqual({ id: 'n1', config: { prompt: 'p', advancedConfig: { isLocked: true } } });
    expect(d.save).toHaveBeenCalled();
    expect(d.saved[0].metadata).toEqual({ subType: 'actual_output', source: '节点输出', dataContainerPath: '/c.json', isLocked: true, managed: true });
    expect(d.events).toEqual(['e>n1']);
    expect(d.toast).toHaveBeenCalledWith('🔒 内容已锁定，后续执行将跳过此节点', 'success');
    expect(await toggleLock(d.list[0], d as unknown as LockDeps)).toBe(false);
    expect(d.toast).toHaveBeenLastCalledWith('🔓 已解锁，后续执行将重新运行此节点', 'success');
  });

  it('warns about a node missing from the list and only logs a failing asset step', async () => {
    const d = deps([asset('a', 'actual_output')]);
    d.saveAsset.mockRejectedValueOnce(new Error('db'));
    expect(await toggleLock({ id: 'gone' } as never, d as unknown as LockDeps)).toBe(true);
    expect(d.warn).toHaveBeenCalledTimes(1);
    expect(d.toast).toHaveBeenCalledTimes(1);
  });

  describe('its cached output', () => {
    let dir = '';
    afterEach(() => rmSync(dir, { recursive: true, force: true }));
    it('prefers the actual output and reads result, files and data from its container', async () => {
      dir = mkdtempSync(join(tmpdir(), 'stage-lock-'));
      const file = join(dir, 'container.json');
      writeFileSync(file, JSON.stringify({ result: '缓存内容', files: [{ name: 'a.png' }], data: { k: 1 } }));
      const assets = [asset('e', 'expected_output', { dataContainerPath: '/missing.json' }), asset('a', 'actual_output', { dataContainerPath: file }), { ...asset('o', 'actual_output'), node_id: 'n2' }];
      expect(nodeOutputAsset(assets, 'f', 'n1')?.id).toBe('a');
      expect(nodeOutputAsset([asset('x', 'expected_output')], 'f', 'n1')).toBeNull();
      const log = vi.fn();
      expect(await loadLockedCache(nodeOutputAsset(assets, 'f', 'n1'), (p) => readFile(p, 'utf8'), 'n1', log)).toEqual({ content: '缓存内容', files: [{ name: 'a.png' }], data: { k: 1 } });
      expect(log).toHaveBeenCalledWith('[NodeExecutionStage] 锁定节点 n1 已从数据容器加载内容（4 字符）');
      await expect(loadLockedCache(assets[0], (p) => readFile(p, 'utf8'), 'n1', log)).rejects.toThrow();
    });
  });
});

describe('the media viewer and saving', () => {
  const item = (kind: MediaItem['kind'], address = 'x'): MediaItem => ({ kind, address, name: 'n' });
  it('steps over items that do not open, wrapping round, and zooms within bounds', () => {
    const items = [item('image'), item('web'), item('video'), item('unknown'), item('audio')];
    expect([stepPlayable(items, 0, 1), stepPlayable(items, 2, 1), stepPlayable(items, 4, 1), stepPlayable(items, 0, -1), stepPlayable([item('image')], 0, 1)]).toEqual([2, 4, 0, 4, 0]);
    expect([zoomBy(1, -100), zoomBy(1, 100), zoomBy(0.2, 100), zoomBy(10, -1)]).toEqual([1.1, 0.9, 0.2, 10]);
    expect([saveAsName({ ...item('image', 'data:image/png;base64,AA'), name: 'node_01_image_01.png' }, 5), saveAsName(item('image', '/r/%E5%9B%BE.jpg?x'), 5), saveAsName(item('image', 'https://h/'), 5)]).toEqual([
      'node_01_image_01.png',
      '图.jpg',
      'image_5.png',
    ]);
  });
});

describe('the desktop shortcut', () => {
  function deps(over: Partial<ShortcutDeps> = {}) {
    return { invoke: vi.fn(async () => null), userDataPath: () => '/data/', roundCorners: vi.fn(async () => {}), warn: vi.fn(), toast: vi.fn(), ...over };
  }
  it('removes an existing one and creates one with a rounded copy of a local icon', async () => {
    const d = deps();
    expect(await toggleShortcut({ id: 'f', name: '日报', icon: 'ph:cards-three' }, true, d)).toBe(false);
    expect(d.invoke).toHaveBeenLastCalledWith('remove_desktop_shortcut', { flowName: '日报' });
    expect(await toggleShortcut({ id: 'f', name: '日报', icon: 'ph:cards-three' }, false, d)).toBe(true);
    expect(d.invoke).toHaveBeenLastCalledWith('create_desktop_shortcut', { flowId: 'f', flowName: '日报', iconPath: null });
    await toggleShortcut({ id: 'f', name: '日报', icon: '/icons\\a.webp' }, false, d);
    expect(d.roundCorners).toHaveBeenLastCalledWith('/data/icons/a.webp', '/data/icons/a_shortcut.png');
    expect(d.invoke).toHaveBeenLastCalledWith('create_desktop_shortcut', { flowId: 'f', flowName: '日报', iconPath: '/data/icons/a_shortcut.png' });
    expect(d.toast).toHaveBeenLastCalledWith('快捷方式已添加到桌面', 'success');
  });

  it('falls back to the icon itself, and reports incomplete flows and failures', async () => {
    const d = deps({ roundCorners: vi.fn(async () => Promise.reject(new Error('bad'))) });
    await toggleShortcut({ id: 'f', name: 'n', icon: 'flows/i.png' }, false, d);
    expect(d.warn).toHaveBeenCalled();
    expect(d.invoke).toHaveBeenLastCalledWith('create_desktop_shortcut', { flowId: 'f', flowName: 'n', iconPath: '/data/flows/i.png' });
    expect(await toggleShortcut({ id: null, name: 'n' }, false, d)).toBe(false);
    expect(d.toast).toHaveBeenLastCalledWith('工作流信息不完整，无法操作快捷方式', 'error');
    const failing = deps({ invoke: vi.fn(async () => Promise.reject(new Error('no desktop'))) });
    expect(await toggleShortcut({ id: 'f', name: 'n' }, true, failing)).toBe(true);
    expect(failing.toast).toHaveBeenLastCalledWith('快捷方式操作失败: no desktop', 'error', 4000);
    expect([localIconPath('data:image/png;base64,AA', '/d'), localIconPath('https://h/i.png', '/d'), localIconPath('i.png', null)]).toEqual([null, null, null]);
  });
});

describe('the inspector', () => {
  it('counts input resources by kind, not those inside a bound folder, with their labels', () => {
    const a = (type: string, path: string, name: string, metadata: Record<string, unknown> = {}): AssetEntry => ({ id: path, flow_id: 'f', node_id: 'n', type, name, path, metadata });
    const counts = resourceCounts([
      a('folder', '/d/docs', 'docs'),
      a('pdf', '/d/docs/in.pdf', 'in.pdf'),
      a('pdf', '/d/out.pdf', '节点2：报告'),
      a('app', '/bin/s.py', 's', { subType: '脚本', application: 'clean.py' }),
      a('weird', '/x', 'x'),
    ]);
    expect(counts).toEqual([
      { kind: 'folder', items: ['docs'] },
      { kind: 'pdf', items: ['报告'] },
      { kind: 'application', items: ['脚本：clean.py'] },
    ]);
  });
});

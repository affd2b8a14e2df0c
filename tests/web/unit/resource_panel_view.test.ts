// @vitest-environment happy-dom
// The resource panel as the editor shows it, over a real (in-memory) user database: its tabs, the
// dialog import that asks before replacing, a dropped folder, and binding skills to a node.
import { createApp, h, nextTick, reactive } from 'vue';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ResourceRepository, type ResourceFs } from '../../../web/flow/resources';
import type { WorkflowStore } from '../../../web/flow/workflow_store';
import ResourcePanel from '../../../web/windows/flow-editor/resources/ResourcePanel.vue';
import { RESOURCE_PANEL_SERVICES, type DropEvent, type PanelKnowledge, type PanelKnowledgeInfo, type ResourcePanelServices } from '../../../web/windows/flow-editor/resources/context';
import { resourceWindow, type Window } from './support/flow_fixture';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

let db: MemoryDatabase;
let win: Window;
let asked: string[];
let picked: string[];
let dropHandler: ((e: DropEvent) => void) | null;
let unmount: (() => void) | null = null;

const files = new Set(['/in/report.PDF', '/drop/docs/a.md', '/drop/docs/b.png']);
const fs: ResourceFs = {
  stat: async (p) => (p === '/drop/docs' ? { isDirectory: true } : files.has(p) ? { isFile: true, size: 3, mode: 0o100644 } : null),
  readDir: async (p) => (p === '/drop/docs' ? [{ name: 'a.md', isFile: true }, { name: 'b.png', isFile: true }] : []),
  readFile: async () => new Uint8Array(),
  readTextFile: async () => '',
  writeFile: async () => {},
  mkdir: async () => {},
  removeTree: async () => {},
};

function workflow() {
  const state = reactive({
    activeFlowId: 'f1',
    name: 'F1',
    nodes: [{ id: 'n1', title: 'A', config: {} }],
    currentStep: 1,
    resourceRepoMode: 'manage',
    resourceSelectionContext: 'general',
    allowedTabs: [] as string[],
    selectedResourceIds: [] as string[],
    showResourceRepo: true,
    kbSuggestionPath: [] as string[],
    suggestingNodeId: null as string | null,
    lastResourceEvent: null as unknown,
    notifyResourceImport(type: string, details: Record<string, unknown> = {}) {
      state.lastResourceEvent = { ...details, type, timestamp: Date.now() };
    },
    selectResource() {},
    deselectResource() {},
    setPendingToast() {},
    saveFlowToDb: async () => {},
  });
  return state;
}
let wf: ReturnType<typeof workflow>;

beforeEach(async () => {
  db = await memoryDatabase();
  win = await resourceWindow(db);
  asked = [];
  picked = [];
  dropHandler = null;
  wf = workflow();
});
afterEach(() => {
  unmount?.();
  unmount = null;
  document.body.innerHTML = '';
});

let n = 0;
function mount(extra: Partial<ResourcePanelServices> = {}) {
  const repository = new ResourceRepository({
    store: () => win.store,
    flow: () => ({ activeFlowId: wf.activeFlowId, name: wf.name, isSaved: () => true, save: async () => {}, notifyResourceImport: (t, d) => wf.notifyResourceImport(t, d) }),
    fs,
    resolvePath: async (p) => p,
    ask: async (m, t) => (asked.push(t + ': ' + m), true),
    message: async () => {},
    toast: () => {},
    userDataPath: () => '/data/u1',
    uuid: () => 'v' + ++n,
  });
  const services: ResourcePanelServices = {
    workflow: () => wf as unknown as WorkflowStore,
    flows: () => win.store,
    repository,
    importSkill: async () => ({ name: 'x' }),
    pickFiles: async () => picked,
    userDataPath: () => '/data/u1',
    toast: () => {},
    confirm: async () => true,
    onDragDrop: async (h) => {
      dropHandler = h;
      return () => (dropHandler = null);
    },
    ...extra,
  };
  const el = document.createElement('div');
  document.body.append(el);
  const app = createApp({ render: () => h(ResourcePanel) });
  app.provide(RESOURCE_PANEL_SERVICES, services);
  app.mount(el);
  unmount = () => app.unmount();
  return el;
}

async function settle(until: () => boolean) {
  for (let i = 0; i < 200 && !until(); i++) {
    await new Promise((r) => setTimeout(r, 5));
    await nextTick();
  }
  expect(until()).toBe(true);
}
const items = (el: HTMLElement) => [...el.querySelectorAll('[data-resource]')].map((e) => e.getAttribute('data-resource'));
const tab = async (el: HTMLElement, id: string) => {
  (el.querySelector(`[data-tab="${id}"]`) as HTMLElement).click();
  await nextTick();
};
async function put(id: string, type: string, name: string, metadata: Record<string, unknown> = {}) {
  await db.execute(`INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ($1, 'f1', $2, $3, '', $4)`, [id, type, name, JSON.stringify(metadata)]);
}

describe('the resource panel', () => {
  it('lists each record in its tab and dims the tabs a selector does not allow', async () => {
    await put('a', 'url', 'out-url', { source: '节点输出' });
    await put('b', 'json', 'expected', { subType: 'expected_output' });
    await put('c', 'pdf', 'doc.pdf');
    await put('d', 'file', 'hidden', { belongToSkill: 's' });
    const el = mount();
    await settle(() => items(el).length > 0);
    expect(items(el)).toEqual(['doc.pdf']);
    await tab(el, 'url');
    expect(items(el)).toEqual(['out-url']);
    await tab(el, 'data');
    expect(items(el)).toEqual(['expected']);
    wf.resourceRepoMode = 'select';
    wf.allowedTabs = ['skill'];
    await nextTick();
    expect([...el.querySelectorAll('[data-tab].dim')].map((e) => e.getAttribute('data-tab'))).toEqual(['file', 'media', 'url', 'app', 'logic', 'kb', 'data']);
  });

  it('asks before replacing a same-name file and takes a dropped folder with its files', async () => {
    await put('old', 'pdf', 'report.pdf');
    const el = mount();
    await settle(() => items(el).includes('report.pdf'));
    picked = ['/in/report.PDF'];
    (el.querySelector('[data-action="import"]') as HTMLElement).click();
    await settle(() => items(el).includes('report.PDF'));
    expect(asked).toEqual(['发现同名文件: 检测到资源仓库中已存在名为 "report.pdf" 的文件。是否替换现有文件？']);
    expect(items(el)).toEqual(['report.PDF']);

    dropHandler!({ type: 'enter' });
    await nextTick();
    expect(el.querySelector('[data-drop-overlay]')).not.toBeNull();
    dropHandler!({ type: 'drop', paths: ['/drop/docs'] });
    await settle(() => items(el).includes('a.md'));
    expect(el.querySelector('[data-drop-overlay]')).toBeNull();
    expect(items(el).sort()).toEqual(['a.md', 'docs', 'report.PDF']);
    await tab(el, 'media');
    expect(items(el)).toEqual(['b.png']);
  });

  it('in a node\'s selector a second skill replaces the first', async () => {
    await put('s1', 'skill', 'One');
    await put('s2', 'skill', 'Two');
    wf.resourceRepoMode = 'select';
    wf.resourceSelectionContext = 'node-input';
    const el = mount();
    await tab(el, 'skill');
    await settle(() => items(el).length === 2);
    const click = (name: string) => (el.querySelector(`[data-resource="${name}"]`) as HTMLElement).click();
    const chosen = () => [...el.querySelectorAll('[data-resource].chosen')].map((e) => e.getAttribute('data-resource'));
    click('One');
    await settle(() => chosen().join() === 'One');
    click('Two');
    await settle(() => chosen().join() === 'Two');
    const rows = await db.select<{ asset_id: string }[]>(`SELECT asset_id FROM node_assets WHERE node_id = 'n1'`);
    expect(rows.map((r) => r.asset_id)).toEqual(['s2']);
  });

  it('a knowledge-base form opened while a node suggests files is prefilled, and the base it makes is bound to that node', async () => {
    wf.kbSuggestionPath = ['/books/三体.epub', '/books/b.epub'];
    wf.suggestingNodeId = 'n1';
    const made: PanelKnowledgeInfo[] = [];
    const knowledge: PanelKnowledge = {
      prepare: async () => {},
      create: async (info) => {
        made.push(info);
        await db.execute(`INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ('kb_1', NULL, 'kb', $1, '', '{"kb_type":"local","status":"indexing"}')`, [info.name]);
        return 'kb_1';
      },
      update: async () => {},
      testRemote: async () => ({ success: true, responseTime: 1 }),
      remoteKey: async () => null,
      recordTest: async () => {},
      remove: async () => {},
    };
    const el = mount({ knowledge });
    await tab(el, 'kb');
    (el.querySelector('[data-action="new-kb"]') as HTMLElement).click();
    await nextTick();
    const field = (f: string) => (el.querySelector(`[data-kb-form] [data-field="${f}"]`) as HTMLInputElement).value;
    expect([field('name'), field('description')]).toEqual(['三体', '自动从工作流资源生成的电子书知识库']);
    expect([...el.querySelectorAll('[data-kb-files] [data-file]')].map((e) => e.getAttribute('data-file'))).toEqual(['三体.epub', 'b.epub']);
    (el.querySelector('[data-kb-form]') as HTMLFormElement).dispatchEvent(new Event('submit'));
    await settle(() => el.querySelector('[data-kb-form]') === null);
    expect(made).toMatchObject([{ name: '三体', type: 'local', files: ['/books/三体.epub', '/books/b.epub'] }]);
    const rows = await db.select<{ asset_id: string }[]>(`SELECT asset_id FROM node_assets WHERE node_id = 'n1'`);
    expect(rows.map((r) => r.asset_id)).toEqual(['kb_1']);
    expect([wf.kbSuggestionPath, wf.suggestingNodeId]).toEqual([[], null]);
    await settle(() => items(el).includes('三体'));
    expect(el.querySelector('[data-resource="三体"] [data-kb-status]')!.textContent).toBe('索引中...');
  });
});

// Window creation from the catalogue: labels, queries and the options sent to the shell. The
// options of every kind are kept in tests/web/fixtures/windows.json, which the shells' own tests
// create windows from (ORBITANE_WRITE_FIXTURE=1 writes it anew).
import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CATALOGUE, windowEntry, type WindowKind } from '../../../web/pages/catalogue';
import { labelForId, windowLabel, windowOptions, windowQuery, type WindowRequest } from '../../../web/pages/windows';

const FIXTURE = resolve(import.meta.dirname, '../fixtures/windows.json');
const SCREEN = { x: 0, y: 0, width: 1920, height: 1080 };
const NOW = 1734600000000;

// One request of each kind and form: [kind, request, label].
const CASES: [WindowKind, WindowRequest, string][] = [
  ['login', {}, 'login'],
  ['onboarding', {}, 'onboarding'],
  ['workbench', { id: '1734600000123', autoRun: true, showHistory: true }, 'workbench-17346000'],
  ['workbench', { preWarm: true }, 'workbench-prewarm-1734600000000-a1b2'],
  ['flow-editor', { id: '1734600000123' }, 'flow-editor-17346000'],
  ['flow-editor', {}, 'flow-editor-new-1734600000000'],
  ['flow-editor', { preWarm: true }, 'flow-editor-prewarm-1734600000000-c3d4'],
  ['aichat', {}, 'aichat'],
  ['aichat', { preWarm: true }, 'aichat'],
  ['loftchat', {}, 'loftchat'],
  ['loftchat', { preWarm: true }, 'loftchat'],
  ['kite-popup', { position: { x: 812, y: 240 } }, 'kitepopup'],
  ['kite-popup', { preWarm: true }, 'kitepopup'],
  ['hmi-popup', { preWarm: true }, 'hmi-popup'],
  ['hmi-designer', { id: 'task-0001-aaaa' }, 'hmi-designer-task-000'],
  ['script-designer', { id: 'task-0001-aaaa' }, 'script-designer-task-000'],
  ['knowledge-graph', { id: 'proj-0001-bbbb' }, 'knowledge-graph-proj-000'],
  ['knowledge-graph', { id: 'doc-1', isProject: false }, 'knowledge-graph-doc-1'],
  ['applet', { url: 'applet.html', kitePath: '/home/u/apps/notes.kite', appName: 'Notes' }, 'applet-1734600000000'],
];

describe('window options', () => {
  it('every kind and form as the fixture holds them', () => {
    const made = CASES.map(([kind, request, label]) => ({ kind, request, options: windowOptions(kind, request, label, SCREEN) }));
    if (process.env.ORBITANE_WRITE_FIXTURE === '1') writeFileSync(FIXTURE, JSON.stringify(made, null, 2) + '\n');
    expect(made).toEqual(JSON.parse(readFileSync(FIXTURE, 'utf8')));
    // Every row but the shell's own is in it.
    const kinds = new Set(CASES.map(([k]) => k));
    expect(CATALOGUE.filter((e) => !e.createdByShell && !kinds.has(e.kind))).toEqual([]);
  });

  it('labels follow their row', () => {
    for (const [kind, request, label] of CASES) {
      const got = windowLabel(windowEntry(kind), request, [], NOW);
      if (request.preWarm && windowEntry(kind).precreation === 'pool') expect(got, kind).toMatch(new RegExp(`^${windowEntry(kind).poolPrefix}${NOW}-[0-9a-z]{4}$`));
      else expect(got, kind).toBe(label);
    }
    expect(() => windowLabel(windowEntry('workbench'), {}, [], NOW)).toThrow('needs an identifier');
  });

  it('an identifier whose short label another identifier holds gets its whole one', () => {
    const cases: [string, string[], Record<string, string>, string][] = [
      ['1734600000001', [], {}, 'workbench-17346000'],
      ['1734600000001', ['workbench-17346000'], { 'workbench-17346000': '1734600000001' }, 'workbench-17346000'],
      ['1734600000002', ['workbench-17346000'], { 'workbench-17346000': '1734600000001' }, 'workbench-1734600000002'],
      // Held by a window of unknown identifier: not this one's.
      ['1734600000002', ['workbench-17346000'], {}, 'workbench-1734600000002'],
      // A closed window's entry does not hold the label.
      ['1734600000002', [], { 'workbench-17346000': '1734600000001' }, 'workbench-17346000'],
      // Eight characters or fewer: the short label is the whole one.
      ['abc', ['workbench-abc'], { 'workbench-abc': 'zzz' }, 'workbench-abc'],
    ];
    for (const [id, open, owners, label] of cases) expect(labelForId('workbench-', id, open, owners), `${id} ${open}`).toBe(label);
  });

  it('query parameters only when set, in the row order', () => {
    const q = (kind: WindowKind, r: WindowRequest) => windowQuery(windowEntry(kind), r).toString();
    expect(q('workbench', { id: 'f1' })).toBe('flowId=f1');
    expect(q('workbench', { id: 'f1', showHistory: true, autoRun: false })).toBe('flowId=f1&showHistory=1');
    expect(q('workbench', { id: 'f1', preWarm: true })).toBe('preWarm=1');
    expect(q('flow-editor', {})).toBe('');
    expect(q('knowledge-graph', { id: 'p' })).toBe('projectId=p&isProject=true');
    expect(q('hmi-designer', { id: 'a&b=c' })).toBe('taskId=a%26b%3Dc');
    // Rows without pre-creation take no preWarm.
    expect(q('hmi-designer', { id: 't', preWarm: true })).toBe('taskId=t');
  });
});

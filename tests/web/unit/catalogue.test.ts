// Window labels, their types and the page catalogue.
import { describe, expect, it } from 'vitest';
import { PAGES, idLabel, windowTypeOf } from '../../../web/pages/catalogue';
import { PAGE_FILES } from '../../../web/build/pages.mjs';

describe('windowTypeOf', () => {
  it('takes the first matching row of the window policy', () => {
    const cases: [string, string | null][] = [
      ['aichat', 'aichat'],
      ['aichat-2', null],
      ['flow-editor-1234abcd', 'flow-editor'],
      ['flow-editor-prewarm-1700000000000-ab12', 'flow-editor'],
      ['flow-editor-new-1700000000000', 'flow-editor'],
      ['workbench-prewarm-1700000000000-zz99', 'workbench'],
      ['workbench', 'workbench'],
      ['loftchat', 'loftchat'],
      ['kitepopup', 'kitepopup'],
      ['kite-popup', null],
      ['hmi-popup', 'hmi-popup'],
      ['hmi-designer-1', null],
      ['main', null],
      ['applet-1700000000000', null],
    ];
    for (const [label, type] of cases) expect(windowTypeOf(label), label).toBe(type);
  });

  it('two identifiers sharing their first eight characters share a label', () => {
    expect(idLabel('workbench-', '0123456789')).toBe(idLabel('workbench-', '01234567zz'));
    expect(idLabel('workbench-', 'abc')).toBe('workbench-abc');
  });

  it('every page of the catalogue is a page of the build', () => {
    expect(PAGES.map((p) => p.file.slice(1)).sort()).toEqual([...PAGE_FILES].sort());
  });
});

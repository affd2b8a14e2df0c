// @vitest-environment happy-dom
// The page's own file chooser: what a folder shows, where it starts, and how it answers for each
// kind of dialog (a file, files, a folder, a name to save under), with the keyboard too.
import { nextTick } from 'vue';
import { afterEach, describe, expect, it } from 'vitest';
import FileChooser from '../../../web/pages/widgets/FileChooser.vue';
import { crumbs, isNoDisplay, matchesFilter, parentOf, saveNameProblem, showFileChooser, startOf, visibleEntries, type ChooserFs, type ChooserMode, type DialogOptions, type DirEntry } from '../../../web/pages/widgets/file_chooser';

const dir = (name: string): DirEntry => ({ name, isDirectory: true, isFile: false });
const file = (name: string): DirEntry => ({ name, isDirectory: false, isFile: true });

afterEach(() => document.body.replaceChildren());

describe('what the chooser shows', () => {
  it('folders first, hidden entries left out, files by the filter', () => {
    const entries = [file('b.PNG'), dir('z'), file('.hidden.png'), dir('.cache'), file('a.txt'), dir('a10'), dir('a9'), file('c.jpg')];
    const images = { name: 'Images', extensions: ['png', 'jpg'] };
    const names = (o: DialogOptions, mode: ChooserMode = 'open', f = images) => visibleEntries(entries, o, f, mode).map((e) => e.name);
    expect(names({})).toEqual(['a9', 'a10', 'z', 'b.PNG', 'c.jpg']);
    expect(names({ directory: true })).toEqual(['a9', 'a10', 'z']);
    expect(names({}, 'open', { name: 'All', extensions: ['*'] })).toEqual(['a9', 'a10', 'z', 'a.txt', 'b.PNG', 'c.jpg']);
    expect(matchesFilter('x.Svg', { extensions: ['.svg'] })).toBe(true);
    expect(matchesFilter('svg', { extensions: ['svg'] })).toBe(false);
  });

  it('paths, starts and names to save under', () => {
    expect(crumbs('/home/ann/pics').map((c) => c.path)).toEqual(['/', '/home', '/home/ann', '/home/ann/pics']);
    expect([parentOf('/home/ann/'), parentOf('/home'), parentOf('/')]).toEqual(['/home', '/', '/']);
    expect(startOf('open', {}, '/home/ann')).toEqual({ folder: '/home/ann', name: '' });
    expect(startOf('open', { defaultPath: '/srv/x' }, '/home/ann')).toEqual({ folder: '/srv/x', name: '' });
    expect(startOf('save', { defaultPath: 'report.pdf' }, '/home/ann')).toEqual({ folder: '/home/ann', name: 'report.pdf' });
    expect(startOf('save', { defaultPath: '/srv/out/a.png' }, '/home/ann')).toEqual({ folder: '/srv/out', name: 'a.png' });
    expect(['', ' ', 'a/b', '..', 'ok.txt'].map(saveNameProblem)).toEqual(['请输入文件名', '请输入文件名', '文件名不能包含 “/”', '文件名无效', null]);
    expect(isNoDisplay(new Error('no dialog can be shown: no display'))).toBe(true);
    expect(isNoDisplay('cancelled')).toBe(false);
  });
});

// A small tree: /home/ann with pics (two images and a text) and an unreadable folder.
function fakeFs(): ChooserFs & { reads: string[] } {
  const tree: Record<string, DirEntry[]> = {
    '/home/ann': [dir('pics'), dir('locked'), file('todo.txt')],
    '/home/ann/pics': [file('a.png'), file('b.png'), file('notes.txt')],
    '/home': [dir('ann')],
  };
  const reads: string[] = [];
  return {
    reads,
    async readDir(path) {
      reads.push(path);
      if (!(path in tree)) throw new Error('failed to read directory ' + path + ': Permission denied');
      return tree[path];
    },
    places: async () => [{ name: '主目录', path: '/home/ann' }],
  };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await Promise.resolve();
    await nextTick();
  }
};
const rows = () => [...document.querySelectorAll('[data-entry]')].map((r) => r.getAttribute('data-entry'));
const key = (k: string, target: Element = document.querySelector('.fch-box')!) => target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
const click = (sel: string, init: MouseEventInit = {}) => (document.querySelector(sel) as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));

describe('the chooser', () => {
  it('opens one file by keyboard, with the filter applied', async () => {
    const answer = showFileChooser(FileChooser, { mode: 'open', options: { filters: [{ name: 'Images', extensions: ['png'] }] }, fs: fakeFs() });
    await settle();
    expect(rows()).toEqual(['locked', 'pics']);
    key('ArrowDown');
    key('ArrowDown');
    key('Enter');
    await settle();
    expect(rows()).toEqual(['a.png', 'b.png']);
    key('ArrowDown');
    key('ArrowDown');
    key('Enter');
    expect(await answer).toBe('/home/ann/pics/b.png');
    expect(document.querySelector('[data-file-chooser]')).toBeNull();
  });

  it('shows a folder it cannot read, and an empty one', async () => {
    const fs = fakeFs();
    const answer = showFileChooser(FileChooser, { mode: 'open', options: { directory: true }, fs });
    await settle();
    click('[data-entry="locked"]');
    key('Enter');
    await settle();
    expect(document.querySelector('[data-chooser-error]')?.textContent).toContain('Permission denied');
    key('Backspace');
    await settle();
    click('[data-entry="pics"]');
    key('Enter');
    await settle();
    expect(document.querySelector('[data-chooser-empty]')?.textContent).toContain('此文件夹中没有子文件夹');
    // Choosing a folder: the one open, when none inside it is marked.
    click('[data-chooser-confirm]');
    expect(await answer).toBe('/home/ann/pics');
  });

  it('chooses several files with Ctrl, and Escape cancels', async () => {
    const fs = fakeFs();
    const several = showFileChooser(FileChooser, { mode: 'open', options: { multiple: true, defaultPath: '/home/ann/pics' }, fs });
    await settle();
    click('[data-entry="a.png"]');
    click('[data-entry="notes.txt"]', { ctrlKey: true });
    await settle();
    click('[data-chooser-confirm]');
    expect(await several).toEqual(['/home/ann/pics/a.png', '/home/ann/pics/notes.txt']);

    const cancelled = showFileChooser(FileChooser, { mode: 'open', options: {}, fs });
    await settle();
    key('Escape');
    expect(await cancelled).toBeNull();
  });

  it('saves under the typed name, asking before it replaces a file', async () => {
    const answer = showFileChooser(FileChooser, { mode: 'save', options: { defaultPath: '/home/ann/todo.txt' }, fs: fakeFs() });
    await settle();
    const input = document.querySelector('[data-chooser-name]') as HTMLInputElement;
    expect(input.value).toBe('todo.txt');
    key('Enter', input);
    await settle();
    expect(document.querySelector('.fch-warn')?.textContent).toContain('“todo.txt” 已存在');
    expect(document.querySelector('[data-chooser-confirm]')?.textContent).toBe('替换');
    input.value = 'a/b';
    input.dispatchEvent(new Event('input'));
    await settle();
    expect((document.querySelector('[data-chooser-confirm]') as HTMLButtonElement).disabled).toBe(true);
    input.value = 'new.txt';
    input.dispatchEvent(new Event('input'));
    await settle();
    key('Enter', input);
    expect(await answer).toBe('/home/ann/new.txt');
  });
});

// The visual editor of mini-app pages, in a page of its own: shown only inside the program for a
// page opened with its kite_path, editing texts, replacing and deleting pictures, and saving a
// clean copy of the page to its package or file.
import { Window } from 'happy-dom';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deletedPicture, OrbitaneVisualEditor, portableSource } from '../../../web/shell/applet/sdk/visual_editor';

const PAGE = `<!DOCTYPE html><html><head><title>t</title></head><body>
<h1>标题</h1><p class="lead">正文<a href="https://x.test/">链接</a></p>
<img id="a" src="assets/a.png"><img id="b" src="asset://localhost/%2Fhome%2Fu%2Fapp%2Fassets%2Fb%20c.png"><img id="c" src="https://cdn.test/c.png">
</body></html>`;

const windows: Window[] = [];
afterEach(async () => {
  for (const w of windows.splice(0)) await w.happyDOM.close();
});

function page(o: { shell?: boolean; kitePath?: string | null; picked?: string | Error; answer?: Error } = {}) {
  const query = o.kitePath === null ? '' : '?kite_path=' + encodeURIComponent(o.kitePath ?? '/home/u/app/book.kite');
  const win = new Window({ url: 'asset://localhost/%2Fhome%2Fu%2Fapp%2Findex.html' + query });
  windows.push(win);
  win.document.write(PAGE);
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const alerts: string[] = [];
  const reload = vi.fn();
  const w = win as unknown as Record<string, unknown>;
  if (o.shell !== false) {
    w.__ORBITANE__ = {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          calls.push([cmd, args]);
          if (o.answer) throw o.answer;
          return null;
        },
      },
      dialog: {
        open: async (options: Record<string, unknown>) => {
          calls.push(['dialog', options]);
          if (o.picked instanceof Error) throw o.picked;
          return o.picked ?? '/home/u/pics/new one.png';
        },
      },
    };
  }
  w.alert = (m: string) => alerts.push(m);
  w.confirm = vi.fn(() => true);
  Object.defineProperty(win.location, 'reload', { value: reload, configurable: true });
  const confirm = w.confirm as ReturnType<typeof vi.fn>;
  const editor = new OrbitaneVisualEditor(win as unknown as ConstructorParameters<typeof OrbitaneVisualEditor>[0]);
  const doc = win.document as unknown as Document;
  const bar = () => doc.querySelectorAll('#ob-visual-editor-bar');
  const button = (role: string) => doc.querySelector<HTMLButtonElement>(`#ob-visual-editor-bar [data-role="${role}"]`)!;
  const img = (id: string) => doc.getElementById(id) as HTMLImageElement;
  return { win, doc, editor, calls, alerts, reload, confirm, bar, button, img };
}

describe('the bar', () => {
  it.each([
    [{}, 1],
    [{ shell: false }, 0],
    [{ kitePath: null }, 0],
  ])('%o: %i bar, still after the second look 800 ms later', async (o, count) => {
    const p = page(o);
    expect(p.bar().length).toBe(count);
    await p.win.happyDOM.waitUntilComplete();
    expect(p.bar().length).toBe(count);
  });

  it('enters edit mode: texts editable, images marked, links not followed; cancel asks and reloads', () => {
    const p = page();
    expect([p.button('edit').textContent, p.button('cancel').style.display]).toEqual(['🎨 进入编辑', 'none']);
    p.button('edit').click();
    expect(p.editor.editing).toBe(true);
    expect([p.button('edit').textContent, p.button('cancel').style.display]).toEqual(['💾 保存并写包', '']);
    expect([...p.doc.querySelectorAll('[contenteditable="true"]')].map((e) => e.tagName)).toEqual(['H1', 'P']);
    expect([...p.doc.querySelectorAll('img')].every((i) => /^\d+_\d+$/.test(i.getAttribute('data-ob-img-id') ?? ''))).toBe(true);
    const click = new p.win.MouseEvent('click', { bubbles: true, cancelable: true });
    p.doc.querySelector('a')!.dispatchEvent(click as unknown as Event);
    expect(click.defaultPrevented).toBe(true);
    p.button('cancel').click();
    expect(p.confirm).toHaveBeenCalledWith('确认放弃所有未保存的修改？');
    expect(p.reload).toHaveBeenCalled();
  });
});

describe('pictures', () => {
  it('a picked file replaces the image at once and is listed for the package; a deleted one gets the placeholder', async () => {
    const p = page();
    p.editor.enter();
    p.editor.remove(p.img('a'));
    expect(p.img('a').src).toMatch(/^data:image\/svg\+xml/);
    await p.editor.replace(p.img('a'));
    expect(p.calls[0]).toEqual(['dialog', { title: '选择图片进行替换', multiple: false, filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }] }]);
    expect(p.img('a').getAttribute('src')).toBe('asset://localhost/' + encodeURIComponent('/home/u/pics/new one.png'));
    expect(p.img('a').hasAttribute('data-ob-deleted')).toBe(false);
    expect(p.editor.newAssets).toEqual([{ name: 'new one.png', path: '/home/u/pics/new one.png' }]);
    p.editor.remove(p.img('c'));

    const saved = p.editor.cleanCopy();
    expect(saved.startsWith('<!DOCTYPE html>\n<html>')).toBe(true);
    const out = new DOMParserOf(p.win).parse(saved);
    expect([...out.querySelectorAll('img')].map((i) => [i.id, i.getAttribute('src'), i.getAttributeNames().sort().join(',')])).toEqual([
      ['a', 'assets/new one.png', 'id,src'],
      // Its address through the program's file protocol is written back as the package's own name.
      ['b', 'assets/b c.png', 'id,src'],
    ]);
    expect(out.querySelectorAll('[contenteditable], .ob-editable, #ob-visual-editor-bar, #ob-visual-editor-toolbar, #ob-visual-editor-style').length).toBe(0);
    expect(out.querySelector('p')!.getAttribute('class')).toBe('lead');
  });

  it('a failing dialog is said; nothing is picked: nothing changes', async () => {
    const p = page({ picked: new Error('denied') });
    p.editor.enter();
    await p.editor.replace(p.img('a'));
    expect(p.alerts).toEqual(['选择图片失败: denied']);
    expect(p.img('a').getAttribute('src')).toBe('assets/a.png');
  });

  it.each([
    [0, 0, 180, 120],
    [100, 50, 150, 100],
    [300.4, 200.6, 300, 201],
  ])('a deleted %d × %d picture is shown at %d × %d', (w, h, ew, eh) => {
    const svg = decodeURIComponent(deletedPicture(w, h).split(',')[1]);
    expect(svg).toContain(`width="${ew}" height="${eh}"`);
    expect(svg).toContain('📷 图片已删除');
    expect(svg).toContain('(鼠标移入或点击可替换)');
  });

  it.each([
    ['asset://localhost/%2Fh%2Fapp%2Fassets%2Fx%2Fy.png', 'assets/x/y.png'],
    ['http://asset.localhost/%2Fh%2Fapp%2Fassets%2Fz.png?v=1', 'assets/z.png'],
    ['asset://localhost/%2Fh%2Fpics%2Fz.png', 'asset://localhost/%2Fh%2Fpics%2Fz.png'],
    ['https://cdn.test/static/assets/app.png', 'https://cdn.test/static/assets/app.png'],
    ['asset://localhost/%E0%A4%A', 'asset://localhost/%E0%A4%A'],
  ])('source %s is saved as %s', (src, saved) => {
    expect(portableSource(src)).toBe(saved);
  });
});

describe('saving', () => {
  it.each([
    ['/home/u/app/book.kite', 'update_kite_app_content', (html: string) => ({ kitePath: '/home/u/app/book.kite', updatedHtml: html, newAssets: [] })],
    ['/home/u/app/BOOK.OBAPP', 'update_kite_app_content', (html: string) => ({ kitePath: '/home/u/app/BOOK.OBAPP', updatedHtml: html, newAssets: [] })],
    ['/home/u/app/page.html', 'write_applet_html', (html: string) => ({ path: '/home/u/app/page.html', content: html, newAssets: [] })],
  ])('%s is written with %s, then the page reloads', async (kitePath, cmd, args) => {
    const p = page({ kitePath });
    p.editor.enter();
    const html = p.editor.cleanCopy();
    await p.editor.save();
    expect(p.calls).toEqual([[cmd, args(html)]]);
    expect(p.alerts).toEqual(['保存修改成功！']);
    expect([p.editor.editing, p.reload.mock.calls.length]).toEqual([false, 1]);
  });

  it('a refused write is said and the edits stay', async () => {
    const p = page({ answer: new Error('refused') });
    p.editor.enter();
    await p.editor.save();
    expect(p.alerts).toEqual(['保存修改失败: refused']);
    expect([p.editor.editing, p.reload.mock.calls.length]).toEqual([true, 0]);
  });
});

class DOMParserOf {
  constructor(private readonly win: Window) {}
  parse(html: string): Document {
    return new this.win.DOMParser().parseFromString(html, 'text/html') as unknown as Document;
  }
}

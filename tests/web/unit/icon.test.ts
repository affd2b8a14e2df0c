// @vitest-environment happy-dom
// Icon names, the icon component and the file-type tag, rendered into a document.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createApp, defineComponent, h, nextTick, type Component } from 'vue';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ICON_ALIASES, resolveIconName } from '../../../web/pages/widgets/icon_names';
import { Icon, hasIcon, loadIcon, loadIconNames } from '../../../web/pages/widgets/Icon';
import { USED_ICONS } from 'virtual:orbitane-icons';
import { FileTypeTag } from '../../../web/pages/widgets/FileTypeTag';
import { colorValue, detectFileType, fileTypeEntry, isIgnoredName, FILE_TYPES } from '../../../web/pages/file_types';

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

async function render(root: Component) {
  const el = document.createElement('div');
  document.body.append(el);
  const app = createApp(root);
  app.mount(el);
  // Until the icon modules are in and drawn in place of their placeholders.
  // The first import of an icon module is compiled on demand: slow on a busy machine.
  await vi.waitFor(() => expect(el.querySelectorAll('span[data-icon]')).toHaveLength(0), { timeout: 15_000 });
  return { el, app };
}

describe('icon names', () => {
  const set = new Set(['PhStar', 'PhCheck', 'PhEnvelope', 'PhFilePdf', 'PhArrowsClockwise']);
  it.each([
    ['ph:star', 'PhStar', null],
    ['ph:file-pdf', 'PhFilePdf', null],
    ['ph:arrows-clockwise', 'PhArrowsClockwise', null],
    ['ph:star-fill', 'PhStar', 'fill'], // through the alias
    ['ph:check-bold', 'PhCheck', 'bold'],
    ['ph:mail', 'PhEnvelope', null],
    ['ph:mail-light', 'PhEnvelope', 'light'], // weight cut, then the alias
    ['ph:file-pdf-duotone', 'PhFilePdf', 'duotone'],
    ['ph:Star', 'PhStar', null],
  ])('%s', (name, component, weight) => {
    expect(resolveIconName(name, (c) => set.has(c))).toEqual({ component, weight });
  });

  it('refuses names outside the set or of another form', () => {
    for (const name of ['ph:nope', 'ph:nope-fill', 'star', 'mdi:star', 'ph:', 'ph:star--fill', 'ph:star fill', 'ph:../star'])
      expect(resolveIconName(name, (c) => set.has(c)), name).toBeNull();
  });

  it('every icon name in the sources resolves', async () => {
    await loadIconNames();
    const web = resolve(import.meta.dirname, '../../../web');
    const names = new Set<string>();
    const walk = (dir: string) => {
      for (const n of readdirSync(dir)) {
        const p = join(dir, n);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.(ts|vue)$/.test(n)) for (const m of readFileSync(p, 'utf8').matchAll(/["'`](ph:[a-z0-9-]+)["'`]/g)) names.add(m[1]);
      }
    };
    for (const d of ['pages', 'entries']) walk(join(web, d));
    expect(names.size).toBeGreaterThan(30);
    expect([...names].filter((n) => !resolveIconName(n, hasIcon))).toEqual([]);
  });

  it('every alias names an icon of the set', async () => {
    await loadIconNames();
    expect(Object.values(ICON_ALIASES).filter((c) => !hasIcon(c))).toEqual([]);
    expect(Object.values(FILE_TYPES).filter((t) => !resolveIconName(t.icon, hasIcon)).map((t) => t.icon)).toEqual([]);
  });
});

describe('Icon', () => {
  it('renders the star in the fill weight at the given size', async () => {
    const { el } = await render(() => h(Icon, { icon: 'ph:star-fill', width: 20, class: 'gold' }));
    const svg = el.querySelector('svg')!;
    expect(svg).not.toBeNull();
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('class')).toContain('gold');
    const regular = await render(() => h(Icon, { icon: 'ph:star' }));
    const reg = regular.el.querySelector('svg')!;
    expect(reg.getAttribute('width')).toBe('24');
    expect(reg.innerHTML).not.toBe(svg.innerHTML); // another weight, another drawing
    const prop = await render(() => h(Icon, { icon: 'ph:star', weight: 'fill', width: 20, class: 'gold' }));
    expect(prop.el.querySelector('svg')!.innerHTML).toBe(svg.innerHTML);
  });

  it('takes a width that is not a number as 24 and applies a different height as a style', async () => {
    const { el } = await render(() => [
      h(Icon, { icon: 'ph:check', width: 'wide' }),
      h(Icon, { icon: 'ph:check', width: '16', height: 32 }),
      h(Icon, { icon: 'ph:check', width: 16, height: 16 }),
    ]);
    const [a, b, c] = [...el.querySelectorAll('svg')];
    expect(a.getAttribute('width')).toBe('24');
    expect(b.getAttribute('width')).toBe('16');
    expect(b.getAttribute('style')).toContain('height: 32px');
    expect(c.getAttribute('style') ?? '').not.toContain('height');
  });

  it('renders nothing for an unknown icon and warns at each rendering', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const Twice = defineComponent({
      data: () => ({ n: 0 }),
      render() {
        return h('div', [h(Icon, { icon: 'ph:no-such-icon', n: this.n }), String(this.n)]);
      },
    });
    const { el, app } = await render(Twice);
    expect(el.querySelector('svg')).toBeNull();
    (app._instance!.proxy as unknown as { n: number }).n = 1;
    await nextTick();
    const warned = warn.mock.calls.filter((c) => String(c[1]).includes('未找到图标: ph:no-such-icon'));
    expect(warned).toHaveLength(2);
    expect(warn.mock.calls[0][0]).toMatch(/\[Icon\]$/);
  });

  it('the page knows the icons its sources name; any other name brings in the whole list first', async () => {
    // Each name of the sources resolves against the registry as against the whole set.
    for (const c of ['PhAppWindow', 'PhFilePdf', 'PhStar', 'PhLightning', 'PhRobot']) expect(USED_ICONS, c).toContain(c);
    expect(USED_ICONS).not.toContain('PhRocketLaunch');
    expect(USED_ICONS.length).toBeLessThan(200);
    const { el } = await render(() => h(Icon, { icon: 'ph:rocket-launch-bold', width: 18 }));
    expect(el.querySelector('svg')!.getAttribute('width')).toBe('18');
    expect(hasIcon('PhRocketLaunch')).toBe(true);
  });

  it('loads each icon module once however many show it', async () => {
    await Promise.all([loadIcon('PhGear'), loadIcon('PhGear')]);
    const { el } = await render(() => Array.from({ length: 20 }, () => h(Icon, { icon: 'ph:gear' })));
    expect(el.querySelectorAll('svg')).toHaveLength(20);
  });
});

describe('file types', () => {
  it('detects the type by extension, then by MIME type', () => {
    const cases: [string, string | undefined, string, string?][] = [
      ['photo.JPG', undefined, 'image'],
      ['clip.mkv', undefined, 'video'],
      ['song.flac', undefined, 'music'],
      ['report.PDF', undefined, 'pdf'],
      ['table.csv', undefined, 'excel'],
      ['notes.markdown', undefined, 'markdown'],
      ['main.rs', undefined, 'code'],
      ['C:\\Tools\\app.LNK', undefined, 'application', '本地应用程序'],
      ['blob', 'image/heic', 'image'],
      ['scan.bin', 'application/pdf', 'pdf'],
      ['archive.tar.gz', 'application/gzip', 'file'],
      ['.pdf', undefined, 'file'],
      ['noext', undefined, 'file'],
    ];
    for (const [name, mime, type, subType] of cases) expect(detectFileType(name, mime), name).toEqual(subType ? { type, subType } : { type });
  });

  it('ignores project and hidden files', () => {
    for (const n of ['Cargo.toml', 'package.json', '.DS_Store', 'Thumbs.db', '.env', 'src/.hidden', 'D:\\proj\\yarn.lock']) expect(isIgnoredName(n), n).toBe(true);
    for (const n of ['report.pdf', 'package.json.bak', 'my.gitignore']) expect(isIgnoredName(n), n).toBe(false);
  });

  it('looks types up without case and turns colour classes into values', () => {
    expect(fileTypeEntry('PDF')).toEqual({ icon: 'ph:file-pdf', color: 'text-red-500', tag: 'PDF', description: 'PDF 文档' });
    expect(fileTypeEntry('logic')?.icon).toBe('ph:git-merge');
    expect(fileTypeEntry('kb')?.tag).toBe('KB');
    expect(fileTypeEntry('constructor')).toBeUndefined();
    expect(colorValue('text-red-500')).toBe('#EF4444');
    expect(colorValue('text-nope-500')).toBe('currentColor');
    expect(colorValue(undefined)).toBe('currentColor');
  });
});

describe('FileTypeTag', () => {
  it('shows the icon in the type colour, the tag and the tooltip', async () => {
    const { el } = await render(() => h(FileTypeTag, { type: 'pdf', iconSize: 18, tagClass: 'small', customClass: 'row' }));
    const tag = el.querySelector('.file-type-tag')!;
    expect(tag.getAttribute('title')).toBe('pdf - PDF 文档');
    expect(tag.classList.contains('row')).toBe(true);
    const svg = tag.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('18');
    expect(svg.getAttribute('style')).toMatch(/color: (#EF4444|rgb\(239, 68, 68\))/i);
    expect(tag.querySelector('.small')!.textContent).toBe('PDF');
  });

  it('shows an unknown type as text with the default description, and hides parts on request', async () => {
    const { el } = await render(() => [h(FileTypeTag, { type: 'weird' }), h(FileTypeTag, { type: 'kb', showIcon: false }), h(FileTypeTag, { type: 'kb', showTag: false })]);
    const [unknown, noIcon, noTag] = [...el.querySelectorAll('.file-type-tag')];
    expect(unknown.getAttribute('title')).toBe('weird - 文件类型');
    expect(unknown.textContent).toBe('weird');
    expect(unknown.querySelector('svg')).toBeNull();
    expect(noIcon.querySelector('svg')).toBeNull();
    expect(noIcon.textContent).toBe('KB');
    expect(noTag.querySelector('svg')).not.toBeNull();
    expect(noTag.textContent).toBe('');
  });
});

// E-books built in memory: reading order, table of contents, chunks and chapters, and hostile
// packages (missing container, paths climbing out of the package, a bomb inside).
import { Window } from 'happy-dom';
import { beforeAll, describe, expect, it } from 'vitest';
import { EpubParser, resolvePath } from '../../../web/flow/parsers/epub';
import { makeZip, makeZipBomb } from './support/documents';

const CONTAINER = '<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>';

function opf(items: [id: string, href: string, type?: string][], spine: string[], extra = '') {
  return `<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/"><metadata><dc:title>测试之书</dc:title><dc:creator>作者甲</dc:creator><dc:language>zh</dc:language>${extra}</metadata><manifest>${items
    .map(([id, href, type]) => `<item id="${id}" href="${href}" media-type="${type ?? 'application/xhtml+xml'}"/>`)
    .join('')}</manifest><spine toc="ncx">${spine.map((s) => `<itemref idref="${s}"/>`).join('')}</spine></package>`;
}

const xhtml = (body: string, title = '') => `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>${title}</title></head><body>${body}</body></html>`;

function ncx(points: [title: string, src: string][]) {
  return `<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>${points
    .map(([t, s], i) => `<navPoint id="n${i}"><navLabel><text>${t}</text></navLabel><content src="${s}"/><navPoint id="sub${i}"><navLabel><text>子节</text></navLabel><content src="${s}"/></navPoint></navPoint>`)
    .join('')}</navMap></ncx>`;
}

function book(files: Record<string, string>) {
  return makeZip({ 'META-INF/container.xml': CONTAINER, ...files });
}

const epub = new EpubParser();

// The parser uses the page's DOMParser; the rest of the page is not needed.
beforeAll(() => {
  globalThis.DOMParser ??= new Window().DOMParser as unknown as typeof DOMParser;
});

describe('e-book reading', () => {
  it('follows the spine, skipping media, and joins documents as Markdown', async () => {
    const b = await book({
      'OEBPS/content.opf': opf([['a', 'text/a.xhtml'], ['pic', 'img/c.png', 'image/png'], ['b', 'text/b.xhtml']], ['b', 'pic', 'a']),
      'OEBPS/text/a.xhtml': xhtml('<h1>甲</h1><p>一段</p>'),
      'OEBPS/text/b.xhtml': xhtml('<p>先读 <em>这</em></p>'),
    });
    expect(await epub.parse(b)).toBe('先读 *这*\n\n---\n\n# 甲\n\n一段');
  });

  it('answers each broken package with its text', async () => {
    await expect(epub.parse(await makeZip({ 'x.txt': 'x' }))).rejects.toThrow('EPUB 解析失败: 无效的 EPUB: 缺少 container.xml');
    await expect(epub.parse(await makeZip({ 'META-INF/container.xml': '<container/>' }))).rejects.toThrow('EPUB 解析失败: 无法找到 OPF 文件路径');
    await expect(epub.parse(await makeZip({ 'META-INF/container.xml': CONTAINER }))).rejects.toThrow('EPUB 解析失败: 找不到 OPF 文件: OEBPS/content.opf');
    const bomb = makeZipBomb('OEBPS/a.xhtml', 10, { 'META-INF/container.xml': CONTAINER, 'OEBPS/content.opf': opf([['a', 'a.xhtml']], ['a']) });
    const started = performance.now();
    await expect(new EpubParser(8 * 1048576).parseForVectorDB(bomb)).rejects.toThrow('EPUB 解析失败: 解压后的内容超过 8 MB 上限');
    expect(performance.now() - started).toBeLessThan(20_000);
  }, 30_000);

  it('keeps references inside the archive', async () => {
    expect.soft(resolvePath('OEBPS/text', '../../../../etc/passwd')).toBe('etc/passwd');
    expect.soft(resolvePath('OEBPS', './a/../b%20c.xhtml#x')).toBe('OEBPS/b c.xhtml');
    expect.soft(resolvePath('OEBPS', 'https://h/x.png')).toBe('https://h/x.png');
    const b = await book({
      'OEBPS/content.opf': opf([['a', '../../../secret.xhtml']], ['a']),
      'secret.xhtml': xhtml('<p>在归档之内</p>'),
    });
    expect(await epub.parse(b)).toBe('在归档之内');
    const none = await book({ 'OEBPS/content.opf': opf([['a', '../../gone.xhtml']], ['a']) });
    expect(await epub.parse(none)).toBe('> ⚠️ 未提取到任何有效章节内容。');
  });
});

describe('table of contents', () => {
  it('lists the metadata and the top-level entries of the NCX', async () => {
    const b = await book({
      'OEBPS/content.opf': opf([['ncx', 'toc.ncx', 'application/x-dtbncx+xml'], ['a', 'a.xhtml']], ['a']),
      'OEBPS/toc.ncx': ncx([['第一章', 'a.xhtml'], ['第二章', 'a.xhtml#c2']]),
      'OEBPS/a.xhtml': xhtml('<p>x</p>'),
    });
    expect(await epub.parseTOC(b)).toBe('# 书籍信息\n- 书名：测试之书\n- 作者：作者甲\n- 语言：zh\n- 章节数量：2\n\n# 章节目录\n\n1. 第一章\n2. 第二章');
  });

  it('without a table of contents titles documents by heading, else a cut first line', async () => {
    const long = '很'.repeat(60);
    const b = await book({
      'OEBPS/content.opf': opf([['a', 'a.xhtml'], ['b', 'b.xhtml']], ['a', 'b']),
      'OEBPS/a.xhtml': xhtml('<h2>开篇</h2><p>x</p>'),
      'OEBPS/b.xhtml': xhtml(`<p>${long}</p>`),
    });
    expect((await epub.parseTOC(b)).split('# 章节目录\n\n')[1]).toBe(`1. 开篇\n2. ${'很'.repeat(48)}…`);
  });
});

describe('chapters and chunks', () => {
  it('types leaf blocks, resolves images and remembers anchors', async () => {
    const b = await book({
      'OEBPS/content.opf': opf([['a', 'text/a.xhtml']], ['a']),
      'OEBPS/text/a.xhtml': xhtml(
        '<section id="s1"><h1 id="h">标题</h1><a id="mark"></a><p>正文<b>粗</b></p><p><strong>加粗小标题</strong></p>' +
          '<blockquote>引文</blockquote><ul><li>条目</li></ul><figure><img src="../img/p.png"/><figcaption>图一</figcaption></figure>' +
          '<hr/><pre>code()</pre><table><tr><td>c</td></tr></table><div><p>内</p></div><script>x()</script></section>',
      ),
    });
    const [chapter, ...rest] = await epub.parseForVectorDB(b);
    expect(rest).toEqual([]);
    expect(chapter.title).toBe('标题');
    expect(chapter.order).toBe(1);
    expect(chapter.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(chapter.chunks.map((c) => [c.index, c.type, c.depth, c.text])).toEqual([
      [1, 'heading-1', 1, '标题'],
      [2, 'paragraph', 0, '正文粗'],
      [3, 'heading-2', 2, '加粗小标题'],
      [4, 'quote', 0, '引文'],
      [5, 'list-item', 0, '条目'],
      [6, 'image', 0, '图一'],
      [7, 'divider', 0, '---'],
      [8, 'code', 0, 'code()'],
      [9, 'table', 0, 'c'],
      [10, 'paragraph', 0, '内'],
    ]);
    expect(chapter.chunks[0].anchors).toEqual(['h', 's1']);
    expect(chapter.chunks[1].anchors).toEqual(['s1', 'mark']);
    expect(chapter.chunks[5]).toMatchObject({ imageSrc: 'OEBPS/img/p.png', imageAlt: '图一' });
    expect(chapter.chunks[6].html).toBe('<hr/>');
  });

  it('splits a document at the anchors its table of contents points to', async () => {
    const b = await book({
      'OEBPS/content.opf': opf([['ncx', 'toc.ncx', 'application/x-dtbncx+xml'], ['a', 'a.xhtml']], ['a']),
      'OEBPS/toc.ncx': ncx([['一', 'a.xhtml#c1'], ['二', 'a.xhtml#c2']]),
      'OEBPS/a.xhtml': xhtml('<p>卷首语</p><h2 id="c1">一</h2><p>甲</p><h2 id="c2">二</h2><p>乙</p>'),
    });
    const chapters = await epub.parseForVectorDB(b);
    expect(chapters.map((c) => [c.order, c.title, c.chunks.map((k) => k.index + k.text).join(' ')])).toEqual([
      [1, '前言', '1卷首语'],
      [2, '一', '1一 2甲'],
      [3, '二', '1二 2乙'],
    ]);
  });

  it('splits one long document at bold chapter lines when the table of contents is weak', async () => {
    let body = '';
    for (let i = 1; i <= 40; i++) body += `<p><b>第${i}章 名${i}</b></p><p>内容${i}</p>`;
    const b = await book({ 'OEBPS/content.opf': opf([['a', 'a.xhtml']], ['a']), 'OEBPS/a.xhtml': xhtml(body, '书') });
    const chapters = await epub.parseForVectorDB(b);
    expect(chapters.length).toBe(40);
    expect(chapters[39]).toMatchObject({ order: 40, title: '第40章 名40' });
    expect(chapters[39].chunks.map((c) => [c.index, c.type])).toEqual([[1, 'heading-2'], [2, 'paragraph']]);
  });

  it('falls back to chapter-like plain lines, and never leaves a chapter of pictures only', async () => {
    let body = '<img src="cover.png"/>';
    for (const t of ['序言', '一、开始', 'Chapter 2 Onward', '后记']) {
      body += `<p>${t}</p>`;
      for (let k = 0; k < 8; k++) body += `<p>这是一段较长的正文内容，用于撑起章节的篇幅 ${k}</p>`;
    }
    const b = await book({ 'OEBPS/content.opf': opf([['a', 'a.xhtml']], ['a']), 'OEBPS/a.xhtml': xhtml(body) });
    const chapters = await epub.parseForVectorDB(b);
    expect(chapters.map((c) => c.title)).toEqual(['序言', '一、开始', 'Chapter 2 Onward', '后记']);
    expect(chapters[0].chunks[0].type).toBe('image');
    expect(chapters[0].chunks[1]).toMatchObject({ type: 'heading-2', text: '序言' });
  });
});

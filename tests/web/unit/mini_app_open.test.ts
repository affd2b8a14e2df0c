// Opening a mini-app: a plain page with the SDK written into a temporary copy (or opened as it is),
// a package's own page with its asset references turned into file addresses, a package naming the
// reader template, and the window each opening gets.
import { describe, expect, it } from 'vitest';
import { AppletOpener, rewriteAssets, withSdk, type AppletHost, type AppletWindowSpec } from '../../../web/shell/applet/open';

const SDK = { app: 'window.OrbitaneApp=1;"</script>"', components: 'define()' };
const url = (p: string) => 'asset://localhost/' + encodeURIComponent(p);

function host(files: Record<string, string>, o: Partial<AppletHost> & { unpacked?: string; failUnpack?: string } = {}) {
  const windows: [string, AppletWindowSpec][] = [];
  const toasts: [string, number][] = [];
  const logs: string[] = [];
  const destroyed = new Map<string, () => void>();
  let t = 1000;
  const h: AppletHost = {
    files: {
      readTextFile: async (p) => {
        if (!(p in files)) throw new Error('not found: ' + p);
        return files[p];
      },
      writeTextFile: async (p, text) => {
        if (p.includes('readonly')) throw new Error('refused');
        files[p] = text;
      },
      exists: async (p) => p in files,
      remove: async (p) => void delete files[p],
      mkdir: async () => {},
    },
    unpack: async () => {
      if (o.failUnpack) throw new Error(o.failUnpack);
      return o.unpacked ?? '/data/apps/demo/index.html';
    },
    tempDir: async () => '/tmp',
    dataRoot: () => '/data',
    signedIn: () => true,
    toastError: (text, ms) => toasts.push([text, ms]),
    createWindow: async (label, spec) => void windows.push([label, spec]),
    onDestroyed: (label, then) => destroyed.set(label, then),
    assetUrl: url,
    sdk: SDK,
    template: async (name) => (name.startsWith('epub-reader') ? '<html><head><title>r</title></head><body>reader</body></html>' : null),
    now: () => t++,
    log: { info: () => {}, warn: (...a) => logs.push(a.join(' ')), error: (...a) => logs.push(a.join(' ')) },
    ...o,
  };
  return { opener: new AppletOpener(h), files, windows, toasts, logs, destroyed };
}

describe('withSdk', () => {
  it.each([
    ['<html><head></head><body>x</body></html>', ['app', 'components'], 'head'],
    ['<p>no head end</p>', ['app', 'components'], 'top'],
    ['<head><script src="/sdk/orbitane-app-sdk.js"></script></head>', ['components'], 'head'],
    ['<head></head><script>new OrbitaneVisualEditor()</script><script src="ob-components.js"></script>', [], 'none'],
  ])('%s gets %o', (page, scripts, where) => {
    const out = withSdk(page, SDK);
    expect(out.includes('window.OrbitaneApp=1')).toBe(scripts.includes('app'));
    expect(out.includes('define()')).toBe(scripts.includes('components'));
    if (where === 'none') expect(out).toBe(page);
    if (where === 'top') expect(out.endsWith(page)).toBe(true);
    if (where === 'head') expect(out.indexOf('</script>')).toBeLessThan(out.indexOf('</head>'));
    // A "</script" inside the SDK text cannot end its element.
    if (scripts.includes('app')) expect(out).toContain('"<\\/script>"');
  });
});

describe('rewriteAssets', () => {
  it('turns references where an address starts into file addresses, in one pass, leaving other addresses', () => {
    const page = `<img src="./assets/a.png"><a href='assets/a.png.bak'>b</a><div style="background:url(assets/bg.jpg)"></div>
<img src=assets/u.png><script src="https://cdn.test/static/assets/app.js"></script><img src="myassets/x.png">`;
    const r = rewriteAssets(page, '/data/apps/demo', url);
    expect(r.changed).toBe(true);
    expect(r.html).toBe(`<img src="${url('/data/apps/demo/assets/a.png')}"><a href='${url('/data/apps/demo/assets/a.png.bak')}'>b</a><div style="background:url(${url('/data/apps/demo/assets/bg.jpg')})"></div>
<img src=${url('/data/apps/demo/assets/u.png')}><script src="https://cdn.test/static/assets/app.js"></script><img src="myassets/x.png">`);
    expect(rewriteAssets('<p>none</p>', '/d', url)).toEqual({ html: '<p>none</p>', changed: false });
  });
});

describe('openAppletWindow', () => {
  it('a plain page opens through a temporary copy with the SDK, deleted when its window goes', async () => {
    const e = host({ '/home/u/page.html': '<html><head></head><body>hi</body></html>' });
    const label = await e.opener.openAppletWindow('/home/u/page.html', 'Orbitane - page.html');
    expect(label).toBe('applet-1001');
    const copy = '/home/u/.ob_tmp_1000_page.html';
    expect(e.files[copy]).toContain('window.OrbitaneApp=1');
    expect(e.windows).toEqual([
      ['applet-1001', { url: url(copy) + '?kite_path=' + encodeURIComponent('/home/u/page.html'), title: 'Orbitane - page.html', width: 1024, height: 768, center: true, decorations: true, transparent: false, resizable: true, visible: true }],
    ]);
    e.destroyed.get(label!)!();
    await Promise.resolve();
    expect(copy in e.files).toBe(false);
  });

  it('a page that carries the SDK opens as it is, and one that cannot be copied opens unchanged', async () => {
    const has = '<head><script src="/sdk/orbitane-app-sdk.js"></script><script src="/sdk/ob-components.js"></script></head>';
    const e = host({ '/home/u/has.html': has, '/readonly/p.html': '<p>x</p>' });
    await e.opener.openAppletWindow('/home/u/has.html');
    await e.opener.openAppletWindow('/readonly/p.html');
    expect(e.windows.map(([, s]) => [s.url.split('?')[0], s.title])).toEqual([
      [url('/home/u/has.html'), 'Orbitane Applet'],
      [url('/readonly/p.html'), 'Orbitane Applet'],
    ]);
    expect(e.destroyed.size).toBe(0);
    expect(e.logs).toEqual([expect.stringContaining('普通 HTML 注入 SDK 失败，降级使用原文件:')]);
  });

  it('a package page gets its assets rewritten and its manifest title', async () => {
    const e = host({ '/data/apps/demo/index.html': '<img src="assets/a.png">', '/data/apps/demo/manifest.json': '{"appName":"演示"}' });
    await e.opener.openAppletWindow('/home/u/Demo.KITE', 'Orbitane - Demo.KITE');
    expect(e.files['/data/apps/demo/index.html']).toBe(`<img src="${url('/data/apps/demo/assets/a.png')}">`);
    expect(e.windows[0][1].title).toBe('Orbitane - 演示');
    expect(e.windows[0][1].url).toBe(url('/data/apps/demo/index.html') + '?kite_path=' + encodeURIComponent('/home/u/Demo.KITE'));
  });

  it('a template package is written out with its manifest, inert whatever its texts', async () => {
    const config = { template: 'epub-reader.html', appName: 'a/b:c*?"<>|', manifest: { title: '</script><script>window.x=1</script>' } };
    const e = host({ '/data/apps/r/app.json': JSON.stringify(config) }, { unpacked: '/data/apps/r/app.json' });
    await e.opener.openAppletWindow('/home/u/Reader.obapp');
    const target = Object.keys(e.files).find((k) => k.startsWith('/tmp/'))!;
    expect(target).toMatch(/^\/tmp\/orbitane_applet_\d+\/a_b_c_{6}_\d+\.html$/);
    const page = e.files[target];
    expect(page).toContain('window.__OB_APP_MANIFEST__ = {"title":"\\u003c/script>\\u003cscript>window.x=1\\u003c/script>"};');
    expect(page.indexOf('__OB_APP_MANIFEST__')).toBeLessThan(page.indexOf('</head>'));
    expect(page).toContain('window.OrbitaneApp=1');
    expect(e.windows[0][1].title).toBe('Orbitane - a/b:c*?"<>|');
    expect(e.windows[0][1].url.startsWith(url(target) + '?kite_path=')).toBe(true);
  });

  it.each([
    ['not signed in', { signedIn: () => false }, {}, ['请先登录 Orbitane，才能打开和使用该应用。', 5000]],
    ['a failed unpack', { failUnpack: '解包失败: 文件损坏' }, {}, ['解包失败: 文件损坏', 8000]],
    ['a broken configuration', { unpacked: '/c.json' }, { '/c.json': '{nope' }, ['无效的应用配置文件，JSON 解析失败', 8000]],
    ['an unknown template', { unpacked: '/c.json' }, { '/c.json': '{"template":"slides"}' }, ['无法运行应用：未知模板 slides', 8000]],
  ])('%s opens nothing and says why', async (_n, o, files, toast) => {
    const e = host(files as Record<string, string>, o as Partial<AppletHost>);
    expect(await e.opener.openAppletWindow('/home/u/x.kite')).toBeNull();
    expect([e.windows, e.toasts]).toEqual([[], [toast]]);
  });

  it('an unknown sign-in state lets the package open', async () => {
    const e = host({ '/data/apps/demo/index.html': '<p>x</p>' }, { signedIn: () => null });
    expect(await e.opener.openAppletWindow('/home/u/x.kite')).toMatch(/^applet-/);
  });
});

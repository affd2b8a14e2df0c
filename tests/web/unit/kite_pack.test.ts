// Packing a page as a mini-app, against real files in a temporary folder and a recorded backend.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { findManifest, inlineSdkScripts, packAsKiteApp, pageManifest, type PackHost } from '../../../web/workbench/kite_pack';

const quiet = { info: () => {}, warn: () => {}, error: () => {} };
const SDK = { app: 'window.SDK=1;', components: 'window.COMP=1;' };

describe('the page manifest', () => {
  const F_TEST = "var x = {\n  'f_test': {\n    appName: 'old',\n    list: [1, 2,],\n                };\n";
  it.each([
    ['script assignment', "<script>window.__OB_APP_MANIFEST__ = {appName: 'A', kbProjectId: 'p1',};</script>", { appName: 'A', kbProjectId: 'p1' }],
    ['marked block', "<script>\n// 👇\nappName: 'B', version: \"2\",\n// 👆\n</script>", { appName: 'B', version: '2' }],
    ['marked database', "<script>\n// 👇\nconst database = { tables: ['t'], note: 'a } b' };\n// 👆\n</script>", { tables: ['t'], note: 'a } b' }],
    ['legacy block', F_TEST, { appName: 'old', list: [1, 2] }],
  ])('reads the %s as data', (_name, html, want) => {
    expect(findManifest(html, quiet).manifest).toEqual(want);
  });

  it('never runs a manifest: code fails to parse and the next form is used', () => {
    (globalThis as Record<string, unknown>).ran = false;
    const html =
      '<script>window.__OB_APP_MANIFEST__ = {appName: (globalThis.ran = true, "x"), f: function () {}};</script>' +
      "<script>\n// 👇\nappName: 'next'\n// 👆\n</script>";
    expect(findManifest(html, quiet).manifest).toEqual({ appName: 'next' });
    expect((globalThis as Record<string, unknown>).ran).toBe(false);
  });

  it('falls back to a static page, and merges the chat configuration without its keys', () => {
    expect(pageManifest('<p>hi</p>', 'Mine', quiet)).toEqual({ appName: 'Mine', version: '1.0.0', description: '静态网页应用', isStaticPage: true });
    const html = "<script>window.__OB_CHAT_CONFIG__ = {model: 'm', apiKey: 'sk-secret', provider: {api_key: 'sk-2', url: 'u'}};</script>";
    expect(pageManifest(html, 'Mine', quiet)).toEqual({ model: 'm', provider: { url: 'u' } });
  });
});

describe('inlineSdkScripts', () => {
  it('replaces a reference exactly once, and puts both at the start without a head end', () => {
    const page = '<html><head><script src="/sdk/orbitane-app-sdk.js"></script></head><body><script src="/sdk/orbitane-app-sdk.js"></script></body></html>';
    const out = inlineSdkScripts(page, SDK);
    expect(out.match(/window\.SDK=1/g)).toHaveLength(1);
    expect(out).toContain('<script>window.COMP=1;</script>\n</head>');
    expect(inlineSdkScripts('<p>x</p>', SDK)).toMatch(/^<script>window\.COMP=1;<\/script>\n<script>window\.SDK=1;<\/script>\n<p>x<\/p>$/);
  });
});

describe('packAsKiteApp', () => {
  let dir = '';
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'kite-pack-'));
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  function host(fail = false) {
    const calls: Parameters<PackHost['createApp']>[0][] = [];
    const made: string[] = [];
    const h: PackHost = {
      readTextFile: async (p) => readFileSync(p, 'utf8'),
      exists: async (p) => existsSync(p),
      copyTree: async (from, to) => cpSync(from, to, { recursive: true }),
      makeFolder: async (name) => {
        const p = join(dir, 'local', name);
        mkdirSync(p, { recursive: true });
        made.push(p);
        return p;
      },
      removeTree: async (p) => rmSync(p, { recursive: true }),
      bundle: async (html) => ({ htmlContent: html, assetsDir: null }),
      sdk: SDK,
      customRoot: () => '/root',
      createApp: async (args) => {
        calls.push({ ...args });
        if (args.assetsDir) expect(readFileSync(join(args.assetsDir, 'pic.png'), 'utf8')).toBe('png');
        if (fail) throw new Error('磁盘已满');
      },
      progress: () => {},
      pause: async () => {},
      log: quiet,
    };
    return { h, calls, made };
  }

  function page() {
    const p = join(dir, 'out', 'report.html');
    mkdirSync(join(dir, 'out', 'assets'), { recursive: true });
    writeFileSync(join(dir, 'out', 'assets', 'pic.png'), 'png');
    writeFileSync(p, "<html><head></head><body><script>window.__OB_APP_MANIFEST__ = {appName: 'R', kbProjectId: 'kb_9'};</script><script>window.__OB_CHAT_CONFIG__ = {model: 'm', apiKey: 'sk-in-page'};</script></body></html>");
    return p;
  }

  it('packs the sibling assets and the agreed project, then removes the temporary folder', async () => {
    const { h, calls, made } = host();
    expect(await packAsKiteApp(page(), 'Report ', true, h)).toBe('Report');
    expect(calls).toHaveLength(1);
    const c = calls[0];
    expect(c).toMatchObject({ appName: 'Report', projectId: 'kb_9', customRoot: '/root', assetsDir: made[0] });
    expect(JSON.parse(c.configJson)).toEqual({ ob_version: '1.0', template: 'epub-reader', appName: 'Report', manifest: { appName: 'R', kbProjectId: 'kb_9', model: 'm' } });
    // The page itself keeps its chat configuration, without the key.
    expect(c.htmlContent).toContain('window.__OB_CHAT_CONFIG__ = {"model":"m"};</script>');
    expect(c.htmlContent + c.configJson).not.toContain('sk-in-page');
    expect(c.configJson).toContain('\n  "ob_version"');
    expect(c.htmlContent).toContain('<script>window.SDK=1;</script>');
    expect(existsSync(made[0])).toBe(false);
  });

  it('leaves the project out when the user declines, and cleans up after a failed write', async () => {
    const { h, calls, made } = host(true);
    await expect(packAsKiteApp(page(), 'report.html', false, h)).rejects.toThrow('磁盘已满');
    expect(calls[0]).toMatchObject({ appName: 'report', projectId: null });
    expect(made).toHaveLength(1);
    expect(existsSync(made[0])).toBe(false);
  });
});

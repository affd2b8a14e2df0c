// The built-in e-book reader template: the page the page skill makes of it is self-contained (the
// SDK texts inline, the manifest set before the page's scripts), and the reader's settings come
// from the chat configuration, then the manifest, then the defaults.
import { describe, expect, it } from 'vitest';
import { appPage } from '../../../web/skills/families/doc_app';
import { readerConfig } from '../../../web/shell/applet/reader/reader';
import { sdkTexts } from '../../../web/shell/applet/sdk_texts';
import { miniAppTemplate } from '../../../web/shell/applet/templates';

describe('the epub-reader template', () => {
  it('is known by both names; a generated page carries the SDK inline and the manifest first', async () => {
    expect(await miniAppTemplate('epub')).toBeNull();
    const page = await miniAppTemplate('epub-reader.html');
    expect(page).toBe(await miniAppTemplate('epub-reader'));
    const warnings: string[] = [];
    const html = appPage(page!, { appName: '书</script><script>alert(1)</script>' }, { appSdk: () => sdkTexts.app, components: () => sdkTexts.components }, (m) => warnings.push(m));
    expect(warnings).toEqual([]);
    expect(html).not.toMatch(/<script[^>]+src=/);
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    // The SDK, the components, the manifest, the reader: each a whole script.
    expect(scripts.length).toBe(4);
    expect(scripts[0]).toContain('[Orbitane SDK]');
    const w: { __OB_APP_MANIFEST__?: unknown } = {};
    new Function('window', scripts[2])(w);
    expect(w.__OB_APP_MANIFEST__).toEqual({ appName: '书</script><script>alert(1)</script>' });
    expect(html.indexOf('__OB_APP_MANIFEST__')).toBeLessThan(html.indexOf('</head>'));
    expect(scripts[3]).toContain('[EpubReader]');
  });
});

describe('readerConfig', () => {
  it.each([
    [{}, {}, { appId: 'epub-reader', kbProjectId: undefined, ragEnabled: true, ragBase: undefined, apiKey: undefined, debug: false }],
    [
      { __OB_CHAT_CONFIG__: { appId: 'a1', kbProjectId: 'kb_x', ragEnabled: false, apiKey: 'k', ragBase: 'http://127.0.0.1:1234' }, __OB_DEBUG__: 1 },
      { kbProjectId: 'kb_manifest' },
      { appId: 'a1', kbProjectId: 'kb_x', ragEnabled: false, ragBase: 'http://127.0.0.1:1234', apiKey: 'k', debug: true },
    ],
    [{ __OB_CHAT_CONFIG__: { kbProjectId: 7, ragEnabled: 'no' } }, { kbProjectId: 'kb_m', ragBase: 'http://g' }, { appId: 'epub-reader', kbProjectId: 'kb_m', ragEnabled: true, ragBase: 'http://g', apiKey: undefined, debug: false }],
    [{ __OB_CHAT_CONFIG__: 'not an object' }, { appId: ['x'] }, { appId: 'epub-reader', kbProjectId: undefined, ragEnabled: true, ragBase: undefined, apiKey: undefined, debug: false }],
  ])('%o with manifest %o', (g, manifest, expected) => {
    expect(readerConfig(g, manifest)).toEqual(expected);
  });
});

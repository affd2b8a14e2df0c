// @vitest-environment happy-dom
// The offline bundler against loopback hosts: a picture host (PNG, SVG, ".SVG", a page posing as a
// picture, 404) and a host holding a secret that must never be fetched.
import { createServer, get, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bundleHtmlAssets, sanitizeSvg, type BundlerHost } from '../../../web/flow/export/html_assets';

const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4]);
const EVIL_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><script>alert(2)</script>' +
  '<foreignObject><div>x</div></foreignObject><a href="javascript:alert(3)"><circle r="4" onclick="x()"/></a></svg>';

let images: Server;
let secret: Server;
let imageBase = '';
let secretBase = '';
let secretHits = 0;

const listen = (s: Server) => new Promise<string>((ok) => s.listen(0, '127.0.0.1', () => ok('http://127.0.0.1:' + (s.address() as AddressInfo).port)));

beforeAll(async () => {
  images = createServer((req, res) => {
    const url = req.url ?? '';
    if (url === '/a.png') return res.writeHead(200, { 'content-type': 'image/png' }).end(PNG);
    if (url === '/logo.SVG') return res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(EVIL_SVG);
    if (url === '/page.png') return res.writeHead(200, { 'content-type': 'image/png' }).end('<html><body>key=abc</body></html>');
    res.writeHead(404).end();
  });
  secret = createServer((_req, res) => {
    secretHits++;
    res.writeHead(200, { 'content-type': 'image/png' }).end(PNG);
  });
  [imageBase, secretBase] = await Promise.all([listen(images), listen(secret)]);
});
afterAll(() => {
  images.close();
  secret.close();
});

const fetchBytes = (url: string) =>
  new Promise<{ data: Uint8Array; type?: string }>((ok, fail) => {
    get(url, (res) => {
      const parts: Buffer[] = [];
      res.on('data', (c: Buffer) => parts.push(c));
      res.on('end', () => (res.statusCode === 200 ? ok({ data: new Uint8Array(Buffer.concat(parts)), type: res.headers['content-type'] }) : fail(new Error('status ' + res.statusCode))));
    }).on('error', fail);
  });

function host(icons: Record<string, string> = {}) {
  const written = new Map<string, Uint8Array>();
  const folders: string[] = [];
  let compressed = 0;
  const h: BundlerHost = {
    fetchImage: fetchBytes,
    fetchIcon: async (prefix, name) => {
      const svg = icons[prefix + '/' + name];
      if (!svg) throw new Error('404');
      return svg;
    },
    makeFolder: async (name) => {
      folders.push(name);
      return '/data/' + name;
    },
    writeFile: async (path, data) => void written.set(path, data),
    compress: async (data) => {
      compressed++;
      return data;
    },
    // The picture host stands in for a public one; everything else meets the real check.
    admit: (url) => url.startsWith(imageBase + '/'),
    log: { info: () => {}, warn: () => {} },
  };
  return { h, written, folders, compressed: () => compressed };
}

const text = (b: Uint8Array | undefined) => new TextDecoder().decode(b);

describe('bundleHtmlAssets', () => {
  it('collects pictures, keeps what fails, and never fetches from this machine', async () => {
    const { h, written, folders, compressed } = host();
    const page =
      `<html><head></head><body><img src="${imageBase}/a.png" :src="x"><img src="${imageBase}/logo.SVG">` +
      `<img src="${imageBase}/page.png"><img src="${imageBase}/gone.png">` +
      `<img src="${secretBase}/api/get_machine_code"><img src="http://localhost:9507/x.png"><img src="local.png"></body></html>`;
    const out = await bundleHtmlAssets(page, h);
    expect(out.htmlContent.startsWith('<!DOCTYPE html>\n')).toBe(true);
    expect(folders).toEqual([expect.stringMatching(/^temp_assets_[0-9a-z]{8}$/)]);
    expect(out.assetsDir).toBe('/data/' + folders[0]);
    const doc = new DOMParser().parseFromString(out.htmlContent, 'text/html');
    const srcs = Array.from(doc.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    expect(srcs[0]).toMatch(/^\.\/assets\/img_0_[0-9a-z]{8}\.png$/);
    expect(doc.querySelector('img')!.hasAttribute(':src')).toBe(false);
    expect(srcs[1]).toMatch(/^\.\/assets\/img_1_[0-9a-z]{8}\.svg$/);
    // A page posing as a picture, a missing one, and addresses of this machine keep their address.
    expect(srcs.slice(2)).toEqual([`${imageBase}/page.png`, `${imageBase}/gone.png`, `${secretBase}/api/get_machine_code`, 'http://localhost:9507/x.png', 'local.png']);
    expect(secretHits).toBe(0);
    expect(compressed()).toBe(1); // the ".SVG" went in as SVG, not through the compressor
    const svg = text(written.get('/data/' + folders[0] + '/' + srcs[1]!.slice('./assets/'.length)));
    expect(svg).toContain('<circle');
    expect(svg).not.toMatch(/script|onload|onclick|foreignObject|javascript:/i);
    expect(written.size).toBe(2);
  });

  it('leaves a page without external pictures as it is, icons included', async () => {
    const { h, folders } = host({ 'mdi/home': '<svg xmlns="http://www.w3.org/2000/svg"></svg>' });
    const page = '<html><body><span class="iconify" data-icon="mdi:home"></span></body></html>';
    expect(await bundleHtmlAssets(page, h)).toEqual({ htmlContent: page, assetsDir: null });
    expect(folders).toEqual([]);
  });

  it('turns icons into clean inline SVG and drops the icon script', async () => {
    const { h } = host({
      'mdi/home': '<svg xmlns="http://www.w3.org/2000/svg" onload="steal()"><path d="M0 0"/><script>steal()</script></svg>',
      'ph/star': '<svg xmlns="http://www.w3.org/2000/svg"><circle r="1"/></svg>',
    });
    const page =
      `<html><head><script src="https://code.example/iconify.min.js"></script></head><body><img src="${imageBase}/a.png">` +
      '<span class="iconify big" data-icon="mdi:home" title="Home" onclick="bad()"></span><i class="iconify" data-icon="ph-star"></i>' +
      '<i data-icon="nothing"></i><i data-icon="x:missing"></i></body></html>';
    const out = await bundleHtmlAssets(page, h);
    const doc = new DOMParser().parseFromString(out.htmlContent, 'text/html');
    const svgs = Array.from(doc.querySelectorAll('svg'));
    expect(svgs).toHaveLength(2);
    expect(svgs[0].getAttribute('class')).toBe('big');
    expect(svgs[0].getAttribute('title')).toBe('Home');
    expect(svgs[1].hasAttribute('class')).toBe(false);
    expect(out.htmlContent).not.toMatch(/steal|bad\(\)|iconify\.min/);
    expect(doc.querySelectorAll('[data-icon]')).toHaveLength(2); // the skipped and the failed
  });

  it('refuses what is no SVG', () => {
    expect(sanitizeSvg('<html><script>x()</script></html>')).toBeNull();
  });
});

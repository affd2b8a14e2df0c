// Page benchmark: for each page of the interface, served from the program's embedded store, the
// first contentful paint and the time to data-app-ready, against a static page with the same
// splash and an empty Vue + Pinia page served by the same bridge (--pages); and the JS + CSS
// bytes of each page, raw and Brotli, from Vite's manifest.
//   node bench/web/pages_bench.mjs [BUILD_DIR] [RUNS]     (default: build, 15)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { buildRefs } from './build_refs.mjs';
import { pageBytes } from './page_bytes.mjs';

const repo = resolve(import.meta.dirname, '../..');
const web = resolve(repo, 'web');
const buildDir = resolve(repo, process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 15);
const { chromium } = await import(pathToFileURL(resolve(web, 'node_modules/playwright-core/index.mjs')).href);
const { PAGE_FILES, API_SCRIPTS } = await import(pathToFileURL(resolve(web, 'build/pages.mjs')).href);

async function start(args) {
  const home = mkdtempSync(join(tmpdir(), 'orbitane-bench-'));
  const child = spawn(resolve(buildDir, 'orbitane'), ['--headless', '--port=0', '--gateway-port=0', ...args], {
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: join(home, 'run') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  const url = await new Promise((ok, fail) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/is running at (http:\/\/\S+)/);
      if (m) ok(new URL(m[1]));
    });
    child.on('exit', () => fail(new Error(out)));
  });
  return {
    url: (file) => `${url.origin}/${file}?token=${url.searchParams.get('token')}&window=main`,
    stop: () => {
      child.kill('SIGTERM');
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// FCP and ready time of one load of a page, in a fresh context (nothing cached).
async function load(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(() => {
    new MutationObserver((_, o) => {
      const app = document.getElementById('app');
      if (app?.getAttribute('data-app-ready') === 'true') {
        window.__ready = performance.now();
        o.disconnect();
      }
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-app-ready'] });
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0, null, { timeout: 5000 });
  const r = await page.evaluate(() => ({ fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime, ready: window.__ready ?? null }));
  await context.close();
  return r;
}

// Medians over `runs` rounds; each round loads every target once, so all share the machine's load.
async function measureAll(browser, targets) {
  const samples = targets.map(() => ({ fcp: [], ready: [] }));
  for (let i = 0; i < runs; i++) {
    for (const [k, url] of targets.entries()) {
      const r = await load(browser, url);
      samples[k].fcp.push(r.fcp);
      if (r.ready !== null) samples[k].ready.push(r.ready);
    }
  }
  return samples.map((s) => ({ fcp: median(s.fcp), ready: s.ready.length ? median(s.ready) : null }));
}

const refs = mkdtempSync(join(tmpdir(), 'orbitane-refs-'));
await buildRefs(refs);
const product = await start([]);
const reference = await start([`--pages=${refs}`]);
const browser = await chromium.launch({
  executablePath: process.env.ORBITANE_CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const [base, empty, ...pages] = await measureAll(browser, [
    reference.url('static.html'),
    reference.url('empty.html'),
    ...PAGE_FILES.map((f) => product.url(f)),
  ]);
  const dist = resolve(buildDir, 'web/dist');
  const manifest = JSON.parse(readFileSync(resolve(buildDir, 'web/dist.manifest.json'), 'utf8'));
  const api = API_SCRIPTS.reduce((n, s) => n + statSync(join(dist, '__api', `${s}.js`)).size, 0);
  console.log(`runs per page: ${runs} (medians)`);
  console.log(`static page with the splash: FCP ${base.fcp.toFixed(1)} ms`);
  console.log(`empty Vue + Pinia page: FCP ${empty.fcp.toFixed(1)} ms (${(empty.fcp / base.fcp).toFixed(2)}x), data-app-ready ${empty.ready?.toFixed(1)} ms = ${(empty.ready / base.fcp).toFixed(2)}x the static FCP`);
  console.log(`global API scripts inlined into every page: ${api} bytes`);
  console.log('page                  FCP ms  ratio  ready ms  ratio  JS+CSS raw  Brotli');
  for (const [k, file] of PAGE_FILES.entries()) {
    const m = pages[k];
    const b = pageBytes(manifest, dist, file);
    console.log(
      `${file.padEnd(22)}${m.fcp.toFixed(1).padStart(6)}  ${(m.fcp / base.fcp).toFixed(2).padStart(5)}  ${(m.ready ?? NaN).toFixed(1).padStart(8)}  ${((m.ready ?? NaN) / base.fcp).toFixed(2).padStart(5)}  ${String(b.raw).padStart(10)}  ${String(b.br).padStart(6)}`,
    );
  }
} finally {
  await browser.close();
  product.stop();
  reference.stop();
  rmSync(refs, { recursive: true, force: true });
}

// A probe page in the program's own page shell (its global API scripts), the shell's page script
// swapped for the probe's build: built once per test file, served to a browser context.
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { raw, type Orbitane } from '../harness';
import { buildProbe } from './build.mjs';

// The program's page shell with the probe's script (and style) in place of the page's own.
export async function probeShell(base: string, css = true): Promise<string> {
  const page = (await raw(base, 'GET', '/workbench.html')).body;
  const style = css ? '<link rel="stylesheet" href="/__probe/assets/probe.css">' : '';
  return page.replace(/<script type="module"[^>]*src="\/assets\/workbench-[^"]+"[^>]*><\/script>/, `${style}<script type="module" src="/__probe/assets/probe.js"></script>`);
}

// Serves "probe.html" (the shell) and the probe's scripts from `dir` in the context.
export async function routeProbe(context: BrowserContext, dir: string, shell: string): Promise<void> {
  // A page the browser did not load from the program counts as a public one: its socket to the
  // program on the loopback address needs the local-network permission.
  await context.grantPermissions(['local-network-access']);
  await context.route('**/probe.html?*', (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: shell }));
  await context.route('**/__probe/**', (route) => {
    const path = new URL(route.request().url()).pathname.slice('/__probe/'.length);
    if (path.includes('..')) return route.fulfill({ status: 404 });
    try {
      route.fulfill({ contentType: path.endsWith('.css') ? 'text/css' : 'text/javascript', body: readFileSync(join(dir, path)) });
    } catch {
      route.fulfill({ status: 404 });
    }
  });
}

export function useProbe(env: { ob: Orbitane }, entry = 'probe.ts', css = true): { serve(context: BrowserContext): Promise<void> } {
  let dir = '';
  let shell = '';
  beforeAll(async () => {
    dir = await buildProbe(entry);
    shell = await probeShell(env.ob.base, css);
    expect(shell).toContain('/__probe/assets/probe.js');
  }, 60_000);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  return { serve: (context) => routeProbe(context, dir, shell) };
}

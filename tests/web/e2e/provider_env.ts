// The program with the fake provider reached by non-loopback names, and a browser: started before
// the tests of a file and ended after. Every AI feature's end-to-end tests start it this way.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { gatewayOf, launchChromium, startOrbitane, type Orbitane } from './harness';
import { useProbe } from './probe/serve';
import type { AiProbe } from './probe/ai';
import type { OrchestratorProbe } from './probe/orchestrator';
import { FakeProvider } from '../support/fake_provider';

export interface ProviderEnv {
  ob: Orbitane;
  browser: Browser;
  fake: FakeProvider;
}

// `hosts`: the names the program maps to the fake (besides "llm.fake.test").
export function useFakeProviderProgram(hosts: string[] = []): ProviderEnv {
  const env = {} as ProviderEnv;
  beforeAll(async () => {
    env.fake = await FakeProvider.start();
    env.ob = await startOrbitane([env.fake.resolveArg(), ...hosts.map((h) => env.fake.resolveArg(h))]);
    env.browser = await launchChromium();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.ob?.stop();
    await env.fake?.stop();
  });
  return env;
}

// A browser context serving the AI probe page (probe/ai.ts, or a probe that includes it) and a way
// to open it as a window: the page's gateway is the program's, and its model store has started.
// `onLog` gets the console.
export function useAiPages(env: ProviderEnv, onLog: (text: string) => void = () => {}, entry = 'ai.ts'): { context(): BrowserContext; open(label: string): Promise<Page> } {
  const probe = useProbe(env, entry, false);
  let context: BrowserContext;
  beforeAll(async () => {
    context = await env.browser.newContext();
    await context.grantPermissions(['local-network-access']);
    await probe.serve(context);
  });
  afterAll(() => context?.close());
  return {
    context: () => context,
    async open(label) {
      const page = await context.newPage();
      page.on('console', (m) => onLog(m.text()));
      await page.goto(env.ob.page('probe.html', label));
      await page.waitForFunction(() => '__ai' in window);
      await page.evaluate(
        async (url) => {
          const w = window as unknown as { __ai: AiProbe };
          w.__ai.setGatewayBase(url);
          await w.__ai.started;
        },
        await gatewayOf(env.ob),
      );
      return page;
    },
  };
}

// The fake provider as the active provider "custom_1" of an AI probe page.
export async function activateFakeProvider(page: Page, base: string): Promise<void> {
  await page.evaluate(async (url) => {
    const { models } = (window as unknown as { __ai: AiProbe }).__ai;
    await models.addProvider('custom_1', { name: 'Fake', apiKey: 'sk-chat', baseUrl: url, defaultModel: 'fake-chat', supportedModels: ['fake-chat'] });
    models.activeProviderId = 'custom_1';
    await models.publishProviderSnapshot({ persist: false });
  }, base);
}

// A signed-in user of the program and a browser context for its windows: the orchestrator probe
// as the main window (`main().evaluate` reaches its stores through `window.__run`) with the user's
// folder and database under `dir` of the program's home and the fake provider "custom_1" active.
// `open` opens a page of the program as a window and waits for `ready`, with its log on failure.
export function useUserWindows(env: ProviderEnv, dir: string) {
  const probe = useProbe(env, 'orchestrator.ts', false);
  let context: BrowserContext;
  let main: Page;
  const logs: string[] = [];
  const paths = { root: '', user: '' };
  beforeAll(async () => {
    context = await env.browser.newContext();
    await probe.serve(context);
    main = await context.newPage();
    await main.goto(env.ob.page('probe.html', 'main'));
    await main.waitForFunction(() => '__run' in window);
    paths.root = join(env.ob.home, dir);
    paths.user = join(paths.root, 'profiles', 'u1');
    mkdirSync(paths.user, { recursive: true });
    writeFileSync(join(paths.root, 'profiles.json'), JSON.stringify({ lastActiveUserId: 'u1', profiles: [{ userId: 'u1', nickname: 'Ann' }] }));
    await main.evaluate(
      async ({ url, root, user, base }) => {
        const r = (window as unknown as { __run: OrchestratorProbe }).__run;
        r.setGatewayBase(url);
        await r.started;
        await r.settings.setDataRootPath(root).catch(() => {});
        await r.db.initForUser(user);
        await r.models.addProvider('custom_1', { name: 'Fake', apiKey: 'sk-chat', baseUrl: base, defaultModel: 'fake-chat', supportedModels: ['fake-chat'] });
        r.models.activeProviderId = 'custom_1';
        await r.models.publishProviderSnapshot({ persist: false });
      },
      { url: await gatewayOf(env.ob), root: paths.root, user: paths.user, base: env.fake.base() },
    );
  });
  afterAll(() => context?.close());
  return {
    context: () => context,
    main: () => main,
    root: () => paths.root,
    logs,
    async open(file: string, label: string, query: Record<string, string>, ready: string): Promise<Page> {
      const page = await context.newPage();
      page.on('console', (m) => logs.push(m.text()));
      page.on('pageerror', (e) => logs.push(String(e)));
      await page.goto(env.ob.page(file, label, query));
      await page.waitForSelector(ready, { timeout: 20_000 }).catch(async (e) => {
        throw new Error(e + '\n' + logs.join('\n') + '\nHTML ' + (await page.evaluate(() => document.body.innerHTML.slice(0, 600))));
      });
      return page;
    },
  };
}

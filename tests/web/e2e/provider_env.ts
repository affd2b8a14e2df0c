// The program with the fake provider reached by non-loopback names, and a browser: started before
// the tests of a file and ended after. Every AI feature's end-to-end tests start it this way.
import { afterAll, beforeAll } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { gatewayOf, launchChromium, startOrbitane, type Orbitane } from './harness';
import { useProbe } from './probe/serve';
import type { AiProbe } from './probe/ai';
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

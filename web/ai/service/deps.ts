// What the AI service reaches: the page's model store (its entry gives it), chat requests through
// the shell's HTTP plug-in (the page's own fetch outside the shell), media requests through the
// native proxy commands, and its time limits. The page's entry gives them when it makes the service.
import { invoke } from '../../pages/runtime/bridge';
import type { ModelStore } from '../store/model_store';

export type FetchLike = (url: string, init: { method: string; headers: Record<string, string>; body?: string; signal?: AbortSignal }) => Promise<Response>;

export interface AiServiceDeps {
  store(): ModelStore;
  fetch: FetchLike;
  proxyPost(url: string, headers: Record<string, string>, body: string): Promise<string>;
  proxyGet(url: string, headers: Record<string, string>): Promise<string>;
  proxyMultipart(url: string, headers: Record<string, string>, fields: [string, string][]): Promise<string>;
  // The signed-in account's access token for official models; null when signed out.
  accessToken(): Promise<string | null>;
  now(): number;
  // Storage every window of the application shares (the managed engine's last use).
  shared(): Storage | null;
}

export function shellFetch(): FetchLike {
  const http = globalThis.window?.__ORBITANE__?.http as { fetch?: FetchLike } | undefined;
  return typeof http?.fetch === 'function' ? http.fetch : (url, init) => fetch(url, init);
}

// The parts of a page whose entry gives no model store.
export function defaultAiServiceDeps(): AiServiceDeps {
  return {
    store: () => {
      throw new Error('no model store in this page');
    },
    fetch: (url, init) => shellFetch()(url, init),
    proxyPost: (url, headers, body) => invoke('proxy_http_post', { url, headers, body }) as Promise<string>,
    proxyGet: (url, headers) => invoke('proxy_http_get', { url, headers }) as Promise<string>,
    proxyMultipart: (url, headers, fields) => invoke('proxy_http_post_multipart', { url, headers, fields }) as Promise<string>,
    accessToken: async () => null,
    now: () => Date.now(),
    shared: () => (typeof localStorage === 'undefined' ? null : localStorage),
  };
}

export interface AiTimings {
  chatTimeoutMs: number;
  firstDataMs: number;
  silenceMs: number;
  engineHealthMs: number;
  imagePollMs: number;
  imagePolls: number;
  engineUseNoteMs: number;
}

// Time limits and polling of the service; tests give shorter ones.
export const AI_TIMINGS: Readonly<AiTimings> = Object.freeze({
  chatTimeoutMs: 120_000,
  firstDataMs: 30_000,
  silenceMs: 300_000,
  engineHealthMs: 3000,
  imagePollMs: 3000,
  imagePolls: 60,
  // A use of the managed engine is noted at most this often while an answer streams.
  engineUseNoteMs: 5000,
});

// What an adapter reaches. Both are read when used, so limits a test changes on its own object
// count from its next call.
export interface AdapterParts {
  readonly deps: AiServiceDeps;
  readonly timings: Readonly<AiTimings>;
}

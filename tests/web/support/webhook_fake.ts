// A team-chat webhook on loopback: records each POST's path and JSON body and answers with the
// status the test chose (200 by default). `next(n)` waits until n bodies have arrived.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface HookCall {
  path: string;
  contentType: string;
  body: unknown;
}

export interface WebhookFake {
  url(path?: string): string;
  calls: HookCall[];
  status: number;
  next(count: number, timeoutMs?: number): Promise<HookCall[]>;
  close(): Promise<void>;
}

export async function startWebhookFake(): Promise<WebhookFake> {
  const calls: HookCall[] = [];
  const waiters: (() => void)[] = [];
  const fake = { calls, status: 200 } as WebhookFake;
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body: unknown = text;
      try {
        body = JSON.parse(text);
      } catch {
        // kept as text: the test sees what was not JSON
      }
      calls.push({ path: req.url ?? '/', contentType: String(req.headers['content-type'] ?? ''), body });
      res.writeHead(fake.status, { 'content-type': 'application/json' });
      res.end(fake.status === 200 ? '{"errcode":0}' : '{"errcode":1}');
      for (const w of waiters.splice(0)) w();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as AddressInfo).port;
  fake.url = (path = '/hook') => `http://127.0.0.1:${port}${path}`;
  fake.next = (count, timeoutMs = 5000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`webhook: ${calls.length} of ${count} bodies`)), timeoutMs);
      const check = () => {
        if (calls.length >= count) {
          clearTimeout(timer);
          resolve(calls.slice(0, count));
        } else waiters.push(check);
      };
      check();
    });
  fake.close = () => new Promise((r) => server.close(() => r()));
  return fake;
}

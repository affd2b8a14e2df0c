// The plug-in scripts of the pages against the program: bytes as raw bodies, the user database
// through the SQL plug-in, a streamed HTTP body.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from './harness';

const env = useProgramAndBrowser();

interface Api {
  fs: {
    writeFile(path: string, data: Uint8Array): Promise<void>;
    readFile(path: string): Promise<Uint8Array>;
    readTextFile(path: string): Promise<string>;
  };
  sql: {
    Database: {
      load(path: string): Promise<{
        execute(q: string, v?: unknown[]): Promise<{ rowsAffected: number; lastInsertId: number }>;
        select<T>(q: string, v?: unknown[]): Promise<T>;
        close(): Promise<boolean>;
      }>;
    };
  };
  http: { fetch(url: string, init?: { signal?: AbortSignal }): Promise<Response> };
}

describe('plug-in scripts', () => {
  it('files, the user database and a streamed fetch from a page', async () => {
    const chunks = 6;
    const server: Server = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      let sent = 0;
      const tick = setInterval(() => {
        res.write(Buffer.alloc(256 * 1024, sent));
        if (++sent === chunks) {
          clearInterval(tick);
          res.end();
        }
      }, 20);
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/stream`;
    const page = await env.browser.newPage();
    await page.goto(env.ob.page('index.html', 'main'));
    await page.waitForFunction(() => !!window.__ORBITANE__?.sql);
    const result = await page.evaluate(
      async ({ dir, url }) => {
        const api = window.__ORBITANE__ as unknown as Api;
        const bytes = new Uint8Array(300_000).map((_, i) => (i * 7) % 256);
        await api.fs.writeFile(`${dir}/blob.bin`, bytes);
        const back = await api.fs.readFile(`${dir}/blob.bin`);
        const same = back.length === bytes.length && back.every((b, i) => b === bytes[i]);

        const db = await api.sql.Database.load(`sqlite:${dir}/database.sqlite`);
        await db.execute('CREATE TABLE flows (id TEXT PRIMARY KEY, name TEXT, n INTEGER)');
        // A big integer travels as text: a page's number would round it.
        const ins = await db.execute('INSERT INTO flows VALUES ($1, $2, $3)', ['f1', "o'brien; DROP TABLE flows", '1152921504606846976']);
        const rows = await db.select<{ id: string; name: string; n: string }[]>('SELECT * FROM flows');
        await db.close();

        const res = await api.http.fetch(url);
        const reader = res.body!.getReader();
        let total = 0;
        let pieces = 0;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          total += value.length;
          pieces++;
        }
        return { same, ins, rows, status: res.status, total, pieces };
      },
      { dir: env.ob.home, url },
    );
    server.close();
    await page.close();
    expect(result.same).toBe(true);
    expect(result.ins).toEqual({ rowsAffected: 1, lastInsertId: 1 });
    expect(result.rows).toEqual([{ id: 'f1', name: "o'brien; DROP TABLE flows", n: '1152921504606846976' }]);
    expect(result.status).toBe(200);
    expect(result.total).toBe(chunks * 256 * 1024);
    expect(result.pieces).toBeGreaterThan(1);
  });
});

// A call from a page (greet) through the page bridge against a plain fetch POST of the same call
// from the same page (the browser's cost of one HTTP request), and against a bare WebSocket echo
// of the same message from the same page (the browser's own cost of a round trip over a socket,
// the floor of any call), interleaved, medians per call.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web page_call
import { createHash } from 'node:crypto';
import { createServer, type Server } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { useProgramAndBrowser, windowAddresses } from '../../tests/web/e2e/harness';
import { median } from './ready_mark';

const env = useProgramAndBrowser();
const ROUNDS = 7;
const CALLS = 400;

// A WebSocket server that sends every message back as it came (client frames are masked).
function echoServer(): Server {
  return createServer((sock) => {
    sock.setNoDelay(true);
    let buf = Buffer.alloc(0);
    let open = false;
    sock.on('error', () => {});
    sock.on('data', (d: Buffer) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const key = /sec-websocket-key:\s*(\S+)/i.exec(buf.subarray(0, end).toString())?.[1] ?? '';
        buf = buf.subarray(end + 4);
        const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
        sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        open = true;
      }
      while (buf.length >= 2) {
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          return; // no message here is that long
        }
        if (buf.length < at + 4 + len) return;
        const mask = buf.subarray(at, at + 4);
        const data = Buffer.from(buf.subarray(at + 4, at + 4 + len));
        for (let i = 0; i < len; i++) data[i] ^= mask[i & 3];
        buf = buf.subarray(at + 4 + len);
        if (opcode === 8) return void sock.end();
        const head = len < 126 ? Buffer.from([0x80 | opcode, len]) : Buffer.from([0x80 | opcode, 126, len >> 8, len & 0xff]);
        sock.write(Buffer.concat([head, data]));
      }
    });
  });
}

const echo = echoServer();
let echoPort = 0;
beforeAll(async () => {
  await new Promise<void>((resolve) => echo.listen(0, '127.0.0.1', resolve));
  echoPort = (echo.address() as { port: number }).port;
});
afterAll(() => void echo.close());

describe('a call from a page', () => {
  it('over the bridge against a plain fetch POST', { timeout: 240_000 }, async () => {
    const page = await env.browser.newPage();
    // The tray's page: it makes no calls of its own once it is up.
    const { tray } = await windowAddresses(env.ob, ['tray']);
    await page.goto(tray);
    await page.waitForFunction(() => !!window.__ORBITANE__);
    await page.locator('#app[data-app-ready="true"]').waitFor({ state: 'attached', timeout: 20_000 });
    const token = new URL(tray).searchParams.get('token')!;
    await page.evaluate(async (port) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = reject;
      });
      (window as unknown as { __echo: WebSocket }).__echo = ws;
    }, echoPort);
    const bridge: number[] = [];
    const fetched: number[] = [];
    const echoed: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const r = await page.evaluate(
        async ([n, tok]) => {
          const { core } = window.__ORBITANE__!;
          let t = performance.now();
          for (let i = 0; i < n; i++) await core.invoke('greet', { name: 'bench' });
          const ours = (performance.now() - t) / n;
          t = performance.now();
          for (let i = 0; i < n; i++) {
            const res = await fetch('/ipc/greet', { method: 'POST', headers: { Authorization: `Bearer ${tok}`, 'Content-Type': 'application/json' }, body: '{"name":"bench"}' });
            await res.json();
          }
          const plain = (performance.now() - t) / n;
          const ws = (window as unknown as { __echo: WebSocket }).__echo;
          const message = JSON.stringify({ call: '00112233445566778899aabbccddeeff', cmd: 'greet', payload: { name: 'bench' } });
          t = performance.now();
          for (let i = 0; i < n; i++) {
            await new Promise<void>((resolve) => {
              ws.onmessage = (e) => {
                JSON.parse(String(e.data));
                resolve();
              };
              ws.send(message);
            });
          }
          return { ours, plain, echo: (performance.now() - t) / n };
        },
        [CALLS, token] as const,
      );
      bridge.push(r.ours);
      fetched.push(r.plain);
      echoed.push(r.echo);
    }
    const ours = median(bridge);
    const plain = median(fetched);
    const floor = median(echoed);
    const us = (ms: number) => `${(ms * 1000).toFixed(0)} µs`;
    console.log(
      `page call (greet): bridge ${us(ours)}, plain fetch POST ${us(plain)}, ratio ${(ours / plain).toFixed(2)}; ` +
        `bare WebSocket echo ${us(floor)}, the bridge's own part ${us(ours - floor)}`,
    );
    expect(ours).toBeGreaterThan(0);
    await page.close();
  });
});

// An export host that keeps written files in memory and records what the user was told.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { ExportHost } from '../../../../web/flow/export';

export interface MemoryHost extends ExportHost {
  files: Map<string, Uint8Array>;
  downloads: { name: string; data: Uint8Array; mime: string }[];
  notices: { message: string; kind: string }[];
  lines: string[];
  dialogs: { defaultPath: string; filters: { name: string; extensions: string[] }[] }[];
}

export function memoryHost(over: Partial<ExportHost> & { dialogAnswer?: string | null | Error } = {}): MemoryHost {
  const { dialogAnswer = null, ...rest } = over;
  const host: MemoryHost = {
    files: new Map(),
    downloads: [],
    notices: [],
    lines: [],
    dialogs: [],
    async writeFile(path, data) {
      host.files.set(path, data);
    },
    async saveDialog(options) {
      host.dialogs.push(options);
      if (dialogAnswer instanceof Error) throw dialogAnswer;
      return dialogAnswer;
    },
    download(name, data, mime) {
      host.downloads.push({ name, data, mime });
    },
    fetch: (url, init) => fetch(url, init),
    notify(message, kind) {
      host.notices.push({ message, kind });
    },
    log: {
      info: (l) => host.lines.push('info ' + l),
      warn: (l) => host.lines.push('warn ' + l),
      error: (l) => host.lines.push('error ' + l),
    },
    ...rest,
  };
  return host;
}

// A loopback image server: /png answers a tiny PNG, /stall never answers, anything else 404.
export async function imageServer(png: Uint8Array): Promise<{ base: string; close(): Promise<void> }> {
  const stalled: import('node:http').ServerResponse[] = [];
  const server: Server = createServer((req, res) => {
    if (req.url === '/png') {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(png);
    } else if (req.url === '/stall') {
      stalled.push(res);
    } else {
      res.writeHead(404);
      res.end('missing');
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((r) => {
        for (const s of stalled) s.destroy();
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// A 2 × 1 PNG.
export const TINY_PNG = Uint8Array.from(
  atob('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAD0lEQVR4nGP4z8DA8J8BAAf/Af8Bf4mnAAAAAElFTkSuQmCC'),
  (c) => c.charCodeAt(0),
);

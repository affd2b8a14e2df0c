// Zip containers (Office files, e-books) are opened with a cap on the bytes they inflate to, so a
// small archive that expands to gigabytes fails quickly instead of filling the page's memory.
import JSZip from 'jszip';

interface ZipStream {
  on(event: 'data', f: (chunk: Uint8Array) => void): ZipStream;
  on(event: 'error', f: (e: Error) => void): ZipStream;
  on(event: 'end', f: () => void): ZipStream;
  pause(): ZipStream;
  resume(): ZipStream;
}

export const INFLATE_BUDGET = 256 * 1024 * 1024;

export class InflateBudget {
  used = 0;
  constructor(readonly limit: number = INFLATE_BUDGET) {}
  take(n: number): void {
    this.used += n;
    if (this.used > this.limit) throw new Error('解压后的内容超过 ' + Math.round(this.limit / 1048576) + ' MB 上限');
  }
}

export async function openZip(bytes: Uint8Array | ArrayBuffer): Promise<JSZip> {
  return JSZip.loadAsync(bytes);
}

// Inflates one entry, counting its bytes against the budget; null when the entry is missing.
export function readEntryBytes(zip: JSZip, name: string, budget: InflateBudget): Promise<Uint8Array | null> {
  const file = zip.file(name);
  if (!file || file.dir) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const parts: Uint8Array[] = [];
    let size = 0;
    let failed = false;
    // The stream lets the budget stop inflation part way; the typings omit it.
    const stream = (file as unknown as { internalStream(t: 'uint8array'): ZipStream }).internalStream('uint8array');
    stream
      .on('data', (chunk: Uint8Array) => {
        if (failed) return;
        try {
          budget.take(chunk.length);
        } catch (e) {
          failed = true;
          stream.pause();
          reject(e);
          return;
        }
        parts.push(chunk);
        size += chunk.length;
      })
      .on('error', (e: Error) => {
        if (!failed) reject(e);
        failed = true;
      })
      .on('end', () => {
        if (failed) return;
        const out = new Uint8Array(size);
        let at = 0;
        for (const p of parts) {
          out.set(p, at);
          at += p.length;
        }
        resolve(out);
      })
      .resume();
  });
}

export async function readEntryText(zip: JSZip, name: string, budget: InflateBudget): Promise<string | null> {
  const bytes = await readEntryBytes(zip, name, budget);
  return bytes === null ? null : new TextDecoder().decode(bytes);
}

// Inflates every entry once within the budget, for libraries that unpack the archive themselves.
export async function checkInflatedSize(bytes: Uint8Array | ArrayBuffer, limit = INFLATE_BUDGET): Promise<JSZip> {
  const zip = await openZip(bytes);
  const budget = new InflateBudget(limit);
  for (const name of Object.keys(zip.files)) await readEntryBytes(zip, name, budget);
  return zip;
}

// Deepest element nesting of an XML text, without building a tree.
export function xmlDepth(xml: string): number {
  let depth = 0;
  let max = 0;
  const re = /<(\/?)[A-Za-z_][^>]*?(\/?)>/g;
  for (let m = re.exec(xml); m; m = re.exec(xml)) {
    if (m[1]) depth--;
    else if (!m[2]) {
      depth++;
      if (depth > max) max = depth;
    }
  }
  return max;
}

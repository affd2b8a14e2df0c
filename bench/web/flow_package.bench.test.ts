// Packing a flow with 200 resource files (50 MiB) against zipping the same files with fflate
// directly, and the content hash of a 100-node, 50-asset flow against one SHA-256 of its text.
// Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web flow_package
import { zipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import { flowContentHash } from '../../web/cloud/sync/content_hash';
import { packFlow, type PackageFs } from '../../web/flow/package/obpkg';
import { memoryDatabase } from '../../tests/web/unit/support/sqljs';
import { EventBus, flowWindow } from '../../tests/web/unit/support/flow_fixture';
import { median } from './ready_mark';

const ROOT = '/data/u1';
const DIR = ROOT + '/flows/flow_ABC123';

async function flowWith(files: number, bytesEach: number) {
  const db = await memoryDatabase();
  const nodes = Array.from({ length: 100 }, (_, i) => ({ id: 'n' + i, config: { prompt: 'step ' + i } }));
  await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'Bench', $1, '{"shortId":"ABC123"}')`, [JSON.stringify({ nodes })]);
  const content = new Map<string, Uint8Array>();
  let seed = 1;
  for (let i = 0; i < files; i++) {
    const bytes = new Uint8Array(bytesEach);
    // Pictures and documents hardly compress: fill with a cheap pseudo-random sequence.
    for (let j = 0; j < bytes.length; j++) bytes[j] = (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24;
    const rel = `assets/d${i % 10}/f${i}.bin`;
    content.set(DIR + '/' + rel, bytes);
    await db.execute(`INSERT INTO assets (id, flow_id, node_id, type, name, path) VALUES ($1, 'f1', $2, 'file', $3, $4)`, ['a' + i, 'n' + (i % 100), 'f' + i, DIR + '/' + rel]);
    await db.execute(`INSERT INTO node_assets (id, flow_id, node_id, asset_id) VALUES ($1, 'f1', $2, $1)`, ['a' + i, 'n' + (i % 100)]);
  }
  const fs: PackageFs = {
    readFile: async (p) => content.get(p) ?? Promise.reject(new Error('missing ' + p)),
    stat: async (p) => ([...content.keys()].some((k) => k.startsWith(p + '/')) ? { isDirectory: true } : null),
    readDir: async (p) => {
      const names = new Map<string, boolean>();
      for (const k of content.keys()) if (k.startsWith(p + '/')) {
        const rest = k.slice(p.length + 1).split('/');
        names.set(rest[0], rest.length > 1);
      }
      return [...names].map(([name, isDirectory]) => ({ name, isDirectory }));
    },
  };
  const { store } = flowWindow(() => db, new EventBus(), 'main', { userDataPath: () => ROOT });
  await store.loadFlows();
  return { db, store, fs, content };
}

describe('flow package', () => {
  it('200 files, 50 MiB: packFlow against fflate', { timeout: 300_000 }, async () => {
    const { db, store, fs, content } = await flowWith(200, Math.floor((50 * 1024 * 1024) / 200));
    const pack = async () => {
      const t = performance.now();
      const bytes = await packFlow('f1', { store, db: () => db, userDataPath: () => ROOT, fs });
      if (bytes.length < 45 * 1024 * 1024) throw new Error('files missing: ' + bytes.length);
      return performance.now() - t;
    };
    const raw = () => {
      const t = performance.now();
      zipSync(Object.fromEntries([...content].map(([k, v]) => [k.slice(DIR.length + 1), v])), { level: 6 });
      return performance.now() - t;
    };
    await pack();
    raw();
    const a: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 3; i++) {
      a.push(await pack());
      b.push(raw());
    }
    const am = median(a);
    const bm = median(b);
    expect(am).toBeGreaterThan(0);
    console.log(`packFlow 200 files / 50 MiB: ${am.toFixed(0)} ms, fflate ${bm.toFixed(0)} ms, ratio ${(am / bm).toFixed(2)}x (median of 3)`);
  });

  it('content hash of 100 nodes and 50 assets against one digest', { timeout: 120_000 }, async () => {
    const { db, store } = await flowWith(50, 16);
    const flow = store.flows[0];
    const text = String(flow.canvas_data) + JSON.stringify(flow.flow_config) + 'Bench||||' + 'x'.repeat(50 * 60);
    const hash = async () => {
      const t = performance.now();
      for (let i = 0; i < 100; i++) await flowContentHash(flow, db, ROOT);
      return performance.now() - t;
    };
    const raw = async () => {
      const t = performance.now();
      for (let i = 0; i < 100; i++) await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
      return performance.now() - t;
    };
    await hash();
    await raw();
    const a: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 5; i++) {
      a.push(await hash());
      b.push(await raw());
    }
    const am = median(a);
    const bm = median(b);
    expect(am).toBeGreaterThan(0);
    console.log(`content hash x100: ${am.toFixed(1)} ms (with the asset query), digest alone ${bm.toFixed(1)} ms, ratio ${(am / bm).toFixed(2)}x (median of 5)`);
  });
});

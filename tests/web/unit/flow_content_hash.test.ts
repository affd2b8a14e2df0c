// The content hash over a real user database: what changes it and what must not.
import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it } from 'vitest';
import { flowContentHash } from '../../../web/cloud/sync/content_hash';
import type { SqlDatabase } from '../../../web/storage/db/database';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

let db: MemoryDatabase;
beforeEach(async () => {
  db = await memoryDatabase();
  await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'F', '{}', '{}')`);
});

const flow = { id: 'f1', name: 'Report', description: null, category: 'AI', icon: 'ph:star', canvas_data: '{"nodes":[]}', flow_config: { b: 1, a: { d: 2, c: 3 } } };
const sha = (s: string) => createHash('sha256').update(s, 'utf8').digest('hex');

describe('flowContentHash', () => {
  it('is the SHA-256 of canvas, sorted settings, fields and the assets by id', async () => {
    await db.execute(`INSERT INTO assets (id, flow_id, type, name, path) VALUES ('b', 'f1', 'url', NULL, 'https://x.test'), ('a', 'f1', 'file', '报告.txt', '/home/u/data/flows/flow_ABC123/files/报告.txt')`);
    const hash = await flowContentHash(flow, db, '/home/u/data');
    expect(hash).toBe(sha('{"nodes":[]}' + '{"a":{"c":3,"d":2},"b":1}' + 'Report|||AI|ph:star' + 'a:报告.txt:file:flows/flow_ABC123/files/报告.txt|b::url:https://x.test'));
  });

  it('does not change with the machine, the key order, the package flag or a canvas given as the empty one', async () => {
    await db.execute(`INSERT INTO assets (id, flow_id, type, name, path) VALUES ('a', 'f1', 'file', 'n', '/home/u/data/flows/flow_ABC123/a.txt')`);
    const here = await flowContentHash(flow, db, '/home/u/data');
    await db.execute(`UPDATE assets SET path = '/mnt/other/flows/flow_ABC123/a.txt'`);
    const moved = { ...flow, flow_config: JSON.stringify({ a: { c: 3, d: 2 }, _cloudPkgUploaded: true, b: 1 }) };
    expect(await flowContentHash(moved, db, '/mnt/other/')).toBe(here);
    const absent = await flowContentHash({ ...flow, canvas_data: undefined }, db, '/home/u/data');
    expect(await flowContentHash({ ...flow, canvas_data: '{"nodes":[],"edges":[],"viewport":{}}' }, db, '/home/u/data')).toBe(absent);
    await db.execute(`UPDATE assets SET name = 'renamed'`);
    expect(await flowContentHash(moved, db, '/mnt/other')).not.toBe(here);
  });

  it('hashes without the assets when they cannot be read', async () => {
    const broken: SqlDatabase = { path: 'x', execute: async () => ({ rowsAffected: 0, lastInsertId: 0 }), select: async () => Promise.reject(new Error('locked')), close: async () => true };
    expect(await flowContentHash(flow, broken, '/home/u/data')).toBe(await flowContentHash(flow, db, '/home/u/data'));
  });
});

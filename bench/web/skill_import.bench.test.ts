// Importing a 500-entry skill package (checks, unpacking into an in-memory file tree and one
// record per file in an in-memory user database) against a plain unzip of the same archive that
// reads every entry. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skill_import
import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { importSkillFile, ResourceRepository, type ResourceFs } from '../../web/flow/resources';
import { memoryDatabase } from '../../tests/web/unit/support/sqljs';
import { resourceWindow } from '../../tests/web/unit/support/flow_fixture';
import { median } from './ready_mark';

describe('skill package import', () => {
  it('500 entries against a plain unzip', { timeout: 240_000 }, async () => {
    const z = new JSZip();
    z.file('pkg/SKILL.md', '---\nname: Bench\ndescription: d\n---\nbody');
    for (let i = 0; i < 499; i++) z.file(`pkg/${i % 3 === 0 ? 'scripts' : 'data'}/f${i}.${i % 3 === 0 ? 'js' : 'json'}`, JSON.stringify({ i, text: 'x'.repeat(400) }));
    const bytes = await z.generateAsync({ type: 'uint8array', compression: 'DEFLATE' });
    const written = new Map<string, Uint8Array>();
    const fs: ResourceFs = {
      stat: async () => null,
      readDir: async () => [],
      readFile: async () => bytes,
      readTextFile: async () => '',
      writeFile: async (p, d) => void written.set(p, d),
      mkdir: async () => {},
      removeTree: async () => {},
    };
    const viaImport = async () => {
      const db = await memoryDatabase();
      const win = await resourceWindow(db);
      const repository = new ResourceRepository({
        store: () => win.store,
        flow: () => ({ activeFlowId: 'f1', name: 'F1', isSaved: () => true, save: async () => {}, notifyResourceImport: () => {} }),
        fs,
        resolvePath: async (p) => p,
        ask: async () => true,
        message: async () => {},
        toast: () => {},
        userDataPath: () => '/data/u1',
      });
      const t = performance.now();
      const r = await importSkillFile({ store: () => win.store, repository, fs, userDataPath: () => '/data/u1' }, 'f1', '/in/pkg.zip');
      const ms = performance.now() - t;
      if (r.scripts + r.files !== 499) throw new Error('entries missing');
      return ms;
    };
    const plain = async () => {
      const t = performance.now();
      const zip = await JSZip.loadAsync(bytes);
      for (const f of Object.values(zip.files)) if (!f.dir) written.set(f.name, await f.async('uint8array'));
      return performance.now() - t;
    };
    await viaImport();
    await plain();
    const a: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 5; i++) {
      a.push(await viaImport());
      b.push(await plain());
    }
    const am = median(a);
    const bm = median(b);
    expect(am).toBeGreaterThan(0);
    console.log(`500 entries: import ${am.toFixed(1)} ms, plain unzip ${bm.toFixed(1)} ms, ratio ${(am / bm).toFixed(2)}x (median of 5)`);
  });
});

// The tiny embedding model where the program's embedding manager looks for the installed one,
// made for one program's home and removed after its tests.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export function installTinyModel(home: string): () => void {
  const made = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-tiny-'));
  execFileSync('/usr/bin/python3', [resolve(import.meta.dirname, '../../support/make_tiny_model.py'), made]);
  const local = join(home, '.local/share/com.korv.orbitane/Orbitane_Data/knowledge_base/local_model/bge-small-zh-v1.5');
  mkdirSync(local, { recursive: true });
  cpSync(made, local, { recursive: true });
  return () => rmSync(made, { recursive: true, force: true });
}

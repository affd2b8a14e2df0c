// The "system browser" of the tests, installed as the desktop's opener: it writes each address it
// is given to ORBITANE_STUB_LOG, loads web addresses, and when a page redirects to an
// "orbitane://" link it delivers the link as a user's browser does: as a new start of the program
// (ORBITANE_STUB_PROGRAM), which hands it to the running one.
import { appendFileSync } from 'node:fs';
import { spawn } from 'node:child_process';

const target = process.argv[2] ?? '';
if (process.env.ORBITANE_STUB_LOG) appendFileSync(process.env.ORBITANE_STUB_LOG, target + '\n');
if (!/^https?:\/\//.test(target)) process.exit(0);
const res = await fetch(target, { redirect: 'manual' });
const link = res.headers.get('location') ?? '';
if (link.startsWith('orbitane://') && process.env.ORBITANE_STUB_PROGRAM) {
  const child = spawn(process.env.ORBITANE_STUB_PROGRAM, ['--headless', link], { stdio: 'ignore', env: process.env });
  child.on('exit', (code) => process.exit(code ?? 1));
}

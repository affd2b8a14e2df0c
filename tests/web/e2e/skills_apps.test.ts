// The application skills in a window of the program, over fixture desktop entries and stand-ins
// for the opener, dpkg-query, apt-get and pkexec on the program's PATH (nothing real is started or
// removed): 计算器 and 记事本 start their entries' programs, two "Word"s open two blank documents,
// an uninstall removes exactly the package the user confirmed, a deep clean stays in the home.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, routeCalls, startOrbitane, type Orbitane } from './harness';
import { useProbe } from './probe/serve';
import type { SkillsProbe } from './probe/skills';

const home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-apps-'));
const bin = join(home, 'bin');
const share = join(home, 'share');
const log = join(home, 'tools.log');
const db = join(home, 'dpkg.db');

function write(path: string, text: string, mode = 0o644) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, mode);
}
const tool = (name: string, body: string) => write(join(bin, name), '#!/bin/sh\n' + body, 0o755);
const entry = (file: string, body: string) => write(join(share, 'applications', file), '[Desktop Entry]\nType=Application\n' + body);
const lines = (file: string) => (existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n') : []);

// A program that notes its name and arguments.
for (const p of ['fake-calc', 'fake-editor', 'xdg-open']) tool(p, `echo "${p} $*" >> '${log}'\n`);
entry('org.example.Calculator.desktop', `Name=Calculator\nName[zh_CN]=计算器\nKeywords=calc;\nExec=${bin}/fake-calc %U\n`);
entry('org.example.Editor.desktop', `Name=Plain Editor\nMimeType=text/plain;\nExec=fake-editor --new %F\n`);
entry('org.example.Writer.desktop', `Name=Rich Writer\nMimeType=text/plain;\nExec=fake-editor --rich\n`);
entry('qq.desktop', 'Name=QQ\nExec=qq\n');
entry('qqmusic.desktop', 'Name=QQMusic\nExec=qqmusic\n');
write(join(home, '.config', 'mimeapps.list'), '[Default Applications]\ntext/plain=org.example.Editor.desktop\n');
// dpkg's database: package, version, essential, priority, owned file.
writeFileSync(db, ['qq', 'qqmusic'].map((p) => `${p}\t1.0\tno\toptional\t${join(share, 'applications', p + '.desktop')}\n`).join(''));
tool(
  'dpkg-query',
  `case "$1" in\n-S) awk -F'\\t' -v f="$3" '$5==f {print $1": "f; n=1} END {exit !n}' '${db}';;\n` +
    `-W) awk -F'\\t' -v p="$4" '$1==p {printf "%s\\t%s\\t%s\\t%s\\tinstall ok installed\\n",$1,$2,$3,$4; n=1} END {exit !n}' '${db}';;\nesac\n`,
);
tool(
  'apt-get',
  `echo "apt-get $*" >> '${log}'\nif [ "$1" = -s ]; then echo "Remv $3 [1.0]"; exit 0; fi\n` +
    `awk -F'\\t' -v p="$3" '$1!=p' '${db}' > '${db}.new' && mv '${db}.new' '${db}'\n`,
);
tool('pkexec', `echo "pkexec $*" >> '${log}'\nexec "$@"\n`);

let ob: Orbitane;
let browser: Browser;
let page: Page;
const env = {} as { ob: Orbitane };
const dialogs: string[] = [];

beforeAll(async () => {
  mkdirSync(join(home, 'tmp'));
  ob = env.ob = await startOrbitane([], home, { PATH: bin + ':' + process.env.PATH, TMPDIR: join(home, 'tmp'), XDG_DATA_DIRS: share, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config') });
  browser = await launchChromium();
});
const probe = useProbe(env, 'skills.ts', false);
afterAll(async () => {
  await browser?.close();
  await ob?.stop();
  rmSync(home, { recursive: true, force: true });
});

beforeAll(async () => {
  const context = await browser.newContext();
  await routeCalls(context, (cmd, args) => {
    if (cmd !== 'cmd_show_system_modal') return undefined;
    dialogs.push(String(args.message));
    return { result: true };
  });
  await probe.serve(context);
  page = await context.newPage();
  // The user allows every skill the page's approval dialog asks about.
  await page.addInitScript(() => {
    new MutationObserver(() => (document.querySelector('[data-modal="approval"] [data-approve]') as HTMLButtonElement | null)?.click()).observe(document, { childList: true, subtree: true });
  });
  await page.goto(ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__skills' in window);
});

function skill(actionId: string, payload: Record<string, unknown>) {
  return page.evaluate(({ actionId, payload }) => (window as unknown as { __skills: SkillsProbe }).__skills.skill(actionId, payload), { actionId, payload });
}

async function until(done: () => boolean) {
  for (let i = 0; i < 200 && !done(); i++) await new Promise((r) => setTimeout(r, 25));
  expect(done()).toBe(true);
}

describe('app.open on this desktop', () => {
  it('starts the menus entry for 计算器 and the default text editor for 记事本', async () => {
    const calc = await skill('app.open', { appName: '计算器' });
    expect(calc.status, JSON.stringify(calc)).toBe('success');
    await until(() => lines(log).some((l) => l.trim() === 'fake-calc'));
    expect((await skill('app.open', { appName: '记事本' })).status).toBe('success');
    await until(() => lines(log).some((l) => l.trim() === 'fake-editor --new'));
  });

  it('opens a new blank document for each "Word" with the desktop opener', async () => {
    for (const name of ['Word', 'winword']) {
      const r = await skill('app.open', { appName: name });
      expect(r.status, JSON.stringify(r)).toBe('success');
    }
    await until(() => lines(log).filter((l) => l.startsWith('xdg-open ')).length === 2);
    const opened = lines(log).filter((l) => l.startsWith('xdg-open ')).map((l) => l.slice('xdg-open '.length));
    expect(opened[0]).not.toBe(opened[1]);
    expect(opened.map((f) => f.slice(f.lastIndexOf('/') + 1))).toEqual(['Orbitane_新建文档.docx', 'Orbitane_新建文档 (2).docx']);
    for (const f of opened) expect(f.startsWith(home + '/')).toBe(true);
    expect(readFileSync(opened[0]).subarray(0, 2).toString()).toBe('PK');
  });
});

describe('uninstall and deep clean', () => {
  it('refuses a system component before any tool runs', async () => {
    const before = lines(log).length;
    const r = await skill('app.uninstall', { appName: 'systemd' });
    expect(r.error?.message).toBe('拒绝卸载：「systemd」是系统关键组件，无法通过此技能卸载。');
    expect(lines(log).length).toBe(before);
  });

  it('removes exactly the package confirmed, QQ sparing QQMusic', async () => {
    dialogs.length = 0;
    const r = await skill('app.uninstall', { appName: 'QQ', force: false });
    expect(r.status, JSON.stringify(r.error)).toBe('success');
    expect(r.data).toMatchObject({ status: 'success', removedApp: { name: 'QQ', version: '1.0' } });
    expect(dialogs[0]).toContain('dpkg: qq 1.0');
    expect(lines(log).filter((l) => l.startsWith('pkexec'))).toEqual([expect.stringMatching(/^pkexec \S*apt-get remove -y qq$/)]);
    expect(readFileSync(db, 'utf8')).toContain('qqmusic');
  });

  it('cleans the launchers of the exact ids inside the home and nothing else', async () => {
    const apps = join(home, '.local', 'share', 'applications');
    write(join(apps, 'qqmusic.desktop'), '[Desktop Entry]\nType=Application\nName=QQMusic\nExec=qqmusic\n');
    write(join(apps, 'qqmusic-helper.desktop'), '[Desktop Entry]\nType=Application\nName=QQMusic Helper\nExec=qqh\n');
    const r = await skill('app.deep_clean', { appName: 'QQMusic' });
    expect(r.status, JSON.stringify(r.error)).toBe('success');
    expect((r.data as { cleanedPaths: string[] }).cleanedPaths).toContain(join(apps, 'qqmusic.desktop'));
    expect(existsSync(join(apps, 'qqmusic.desktop'))).toBe(false);
    expect(existsSync(join(apps, 'qqmusic-helper.desktop'))).toBe(true);
  });
});

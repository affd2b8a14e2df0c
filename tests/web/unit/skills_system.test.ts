// The system, application and removal skills through the skill gateway, over a recorded backend:
// what each asks of the program and what it answers.
import { beforeEach, describe, expect, it } from 'vitest';
import JSZip from 'jszip';
import { DangerApprovals } from '../../../web/skills/approvals';
import { appOpenSkill, rankApps, type AppEntry } from '../../../web/skills/families/app_open';
import { appRemoveSkills, protectedInstallPath } from '../../../web/skills/families/app_remove';
import { expandName, systemSkills } from '../../../web/skills/families/sys_script';
import { SkillGateway } from '../../../web/skills/gateway';
import { interopServices, type Invoke } from '../../../web/skills/interop';
import { SkillRegistry } from '../../../web/skills/registry';
import { SuspendManager } from '../../../web/skills/suspend';
import { ManualClock, RecordingLog } from './support/memory_desktop';

type Args = Record<string, any>;
let calls: { cmd: string; args: Args }[];
let answers: Record<string, (args: Args) => unknown>;
let written: Map<string, Uint8Array>;
let modal: { asked: string[]; answers: boolean[] };
let gateway: SkillGateway;

const HOME = '/home/me';

const backend = async (cmd: string, args: Args = {}): Promise<unknown> => {
  const key = cmd === 'desktop_skill_op' ? 'op:' + args.op : cmd;
  calls.push({ cmd: key, args: cmd === 'desktop_skill_op' ? args.args : args });
  if (cmd === 'plugin:fs|write_file') {
    if (written.has(args.path)) throw new Error('failed to open file at path: ' + args.path + ' with error: File exists');
    written.set(args.path, Uint8Array.from(args.data));
    return null;
  }
  if (cmd === 'plugin:path|resolve_directory') return args.directory === 12 ? '/tmp/u' : HOME;
  const answer = answers[key];
  if (!answer) throw new Error('unexpected ' + key);
  return answer(cmd === 'desktop_skill_op' ? args.args : args);
};

const asked = (key: string) => calls.filter((c) => c.cmd === key).map((c) => c.args);

async function run(actionId: string, payload: Args, context: Args = {}) {
  return gateway.invoke({ actionId, payload, context });
}

async function data(actionId: string, payload: Args, context: Args = {}) {
  const r = await run(actionId, payload, context);
  expect(r.status, JSON.stringify(r.error)).toBe('success');
  return r.data as any;
}

beforeEach(() => {
  calls = [];
  answers = {};
  written = new Map();
  modal = { asked: [], answers: [] };
  const clock = new ManualClock();
  const log = new RecordingLog();
  const registry = new SkillRegistry(log);
  const invoke = backend as unknown as Invoke;
  const host = { invoke, log };
  const sleep = async () => {};
  const dialog = {
    showModal: async (_t: string, message: string) => {
      modal.asked.push(message);
      return modal.answers.shift() ?? true;
    },
  };
  const interop = interopServices({ invoke, log, sleep, now: () => 0 }, { chat: async () => '' });
  interop.dialog = dialog as never;
  const skills = [
    appOpenSkill(host, interop.appControl),
    ...systemSkills(host, interop, { sleep }),
    ...appRemoveSkills(host, { dialog, sleep, home: async () => HOME }),
  ];
  for (const s of skills) registry.register(s);
  registry.markInitialized();
  gateway = new SkillGateway({ registry, suspend: new SuspendManager(clock, log), approvals: new DangerApprovals(dialog, clock, log), initSkills: () => {}, clock, log });
});

describe('names of applications and processes', () => {
  it.each([
    ['微信', true, ['微信', 'WeChat']],
    ['QQ', true, ['QQ']],
    ['QQ', false, ['QQ', 'QQMusic']],
    ['WeChat.exe', true, ['WeChat']],
    ['gedit', false, ['gedit']],
  ])('%s (exact %s) stands for %j', (name, exact, expected) => {
    expect(expandName(name, exact)).toEqual(expected);
  });

  it('ends processes by exact names only, or one pid, and says what it needs', async () => {
    answers['op:kill_by_name'] = () => ({ success: true, killed: [{ pid: 7, name: 'wechat' }], message: '已终止 1 个进程 (wechat)' });
    answers.process_kill = ({ pid }) => 'Successfully killed process ' + pid;
    expect(await data('sys.kill_app', { name: '微信' })).toMatchObject({ success: true, method: 'by_name', target: '微信', searchNames: ['微信', 'WeChat'], message: '已终止 1 个进程 (wechat)' });
    expect(asked('op:kill_by_name')).toEqual([{ names: ['微信', 'WeChat'] }]);
    expect(await data('sys.kill_app', { pid: '42' })).toBe('Successfully killed process 42');
    expect((await run('sys.kill_app', {})).error?.message).toBe('sys.kill_app 需要提供 name（进程名称）或 pid（进程ID）参数');
  });

  it('lists processes grouped by name without system processes and kernel threads', async () => {
    const rows = [
      ...['systemd', 'kworker/0:1', 'dbus-daemon', 'svchost.exe'].map((name, i) => ({ pid: 100 + i, name })),
      { pid: 1, name: 'gedit' },
      { pid: 2, name: 'chromium' },
      { pid: 3, name: 'chromium' },
      { pid: 4 },
      ...Array.from({ length: 60 }, (_, i) => ({ pid: 1000 + i, name: 'tool' + i })),
    ];
    answers.process_list = () => rows;
    const list = await data('sys.process_list', {});
    expect(list).toHaveLength(50);
    expect(list[0]).toEqual({ name: 'chromium', instances: 2, pids: [2, 3] });
    expect(list.map((g: any) => g.name)).toContain('unknown');
    expect(list.map((g: any) => g.name)).not.toContain('systemd');
    expect(list.map((g: any) => g.name)).not.toContain('kworker/0:1');
  });

  it('merges the status of every candidate name, each pid once, and waits for an exit', async () => {
    let running = 2;
    answers.process_status = ({ name }) => {
      if (name === 'wechat') throw new Error('busy');
      return running-- > 0 ? [{ pid: 7, name: 'WeChat' }] : [];
    };
    expect(await data('sys.process_check', { name: '微信' })).toEqual([{ pid: 7, name: 'WeChat' }]);
    expect(await data('sys.process_wait', { name: 'WeChat', condition: 'exit' })).toEqual([]);
  });
});

describe('system skills', () => {
  it('cuts a long script output and reports a failing script', async () => {
    answers.run_powershell = ({ script }) => {
      if (script === 'bad') throw new Error('未找到 pwsh');
      return 'x'.repeat(10_005);
    };
    const r = await data('script.run_powershell', { script: 'long' });
    expect(r.truncated).toBe(true);
    expect(r.output).toBe('x'.repeat(10_000) + '\n\n... (输出已截断，共 10005 字符)');
    expect(r.description).toBe('自定义脚本');
    expect(await data('script.run_powershell', { script: 'bad', description: 'd' })).toEqual({ status: 'error', error: '未找到 pwsh', description: 'd', message: 'PowerShell 脚本执行失败: 未找到 pwsh' });
  });

  it('falls back to the dialog when no notification service answers', async () => {
    answers['plugin:notification|notify'] = () => null;
    expect(await data('sys.notification', { title: '<b>t</b>', message: 'm & n' })).toEqual({ status: 'success', title: '<b>t</b>' });
    expect(asked('plugin:notification|notify')).toEqual([{ options: { title: '<b>t</b>', body: 'm & n' } }]);
    answers['plugin:notification|notify'] = () => {
      throw new Error('no notification server');
    };
    answers.cmd_show_system_modal = () => true;
    expect(await data('sys.notification', { title: 't', message: 'm' })).toEqual({ status: 'fallback', title: 't', method: 'modal' });
    expect(modal.asked).toEqual(['m']);
  });

  it('writes texts, objects and file lists to the clipboard', async () => {
    answers.cmd_clipboard_write_text = () => null;
    answers.write_files_to_clipboard = ({ paths }) => ({ success: true, count: paths.length });
    expect(await data('sys.clipboard_set', { type: 'text', content: { a: 1 } })).toEqual({ success: true, message: '文本已写入系统剪贴板' });
    await data('sys.clipboard_set', { type: 'files', content: '["/a","/b"]' });
    await data('sys.clipboard_set', { type: 'files', content: '/c , /d' });
    await data('sys.clipboard_set', { type: 'image', content: '/p.png' });
    expect(asked('cmd_clipboard_write_text')).toEqual([{ text: '{\n  "a": 1\n}' }]);
    expect(asked('write_files_to_clipboard')).toEqual([{ paths: ['/a', '/b'] }, { paths: ['/c', '/d'] }, { paths: ['/p.png'] }]);
    expect((await run('sys.clipboard_set', { type: 'text', content: null })).status).toBe('failed');
  });

  it('reads a browser address and says when there is none', async () => {
    let answer: () => unknown = () => 'https://example.com/a';
    answers.cmd_get_browser_url = () => answer();
    expect(await data('sys.get_browser_url', { windowTitle: 'Example - Browser' })).toEqual({
      status: 'success', url: 'https://example.com/a', windowTitle: 'Example - Browser', message: '成功读取浏览器 URL: https://example.com/a',
    });
    answer = () => null;
    expect((await data('sys.get_browser_url', { windowTitle: 'w' })).message).toBe('地址栏当前显示的不是 URL（可能是搜索词），请使用截图+OCR 方式获取内容');
    answer = () => {
      throw new Error('no window');
    };
    expect(await data('sys.get_browser_url', { windowTitle: 'w' })).toEqual({ status: 'failed', url: null, windowTitle: 'w', message: '读取浏览器 URL 失败: no window' });
  });

  it('states the system load in GB with one decimal', async () => {
    answers.get_system_stats = () => ({ cpu_usage: 12.345, memory_used: 3 * 1024 ** 3, memory_total: 15.96 * 1024 ** 3, memory_usage_percent: 18.8 });
    expect((await data('sys.get_system_stats', {})).message).toBe('系统状态：CPU 12.3%, 内存 3.0/16.0 GB');
  });
});

describe('app.open', () => {
  const apps: AppEntry[] = [
    { id: 'org.gnome.Calculator', name: 'Calculator', names: { zh_CN: '计算器' }, keywords: ['calc', 'math'], file: '/usr/share/applications/org.gnome.Calculator.desktop' },
    { id: 'org.example.Editor', name: 'Text Editor', genericName: 'Text Editor', file: '/usr/share/applications/org.example.Editor.desktop' },
    { id: 'calcurse', name: 'Calcurse', file: '/usr/share/applications/calcurse.desktop' },
  ];

  beforeEach(() => {
    answers.open_local_application = ({ path }) => 'opened: ' + path;
    answers['op:app_catalogue'] = () => ({ status: 'success', apps });
    answers['op:default_app'] = ({ mimeType }) => ({ status: 'found', mimeType, id: 'org.example.Editor', file: '/usr/share/applications/org.example.Editor.desktop' });
  });

  const opened = () => asked('open_local_application').map((a) => a.path);

  it('opens a path directly, 记事本 with the text editor and 计算器 from the menus', async () => {
    await data('app.open', { appName: 'D:/doc.pdf' });
    await data('app.open', { appName: '/home/me/a b.txt' });
    await data('app.open', { appName: '记事本' });
    await data('app.open', { appName: '{{计算器}}' });
    expect(opened()).toEqual(['D:/doc.pdf', '/home/me/a b.txt', '/usr/share/applications/org.example.Editor.desktop', '/usr/share/applications/org.gnome.Calculator.desktop']);
    expect(asked('op:default_app')).toEqual([{ mimeType: 'text/plain' }]);
    expect((await run('app.open', { appName: 'nothing-here' })).error?.message).toBe(
      'Could not find application "nothing-here". Please try providing the full path or ensure it is installed in the Start Menu.',
    );
    expect((await run('app.open', { appName: 3 })).error?.message).toBe('缺少必填参数: appName (应用程序名称或文件路径)');
  });

  it('prefers the exact name, then an equal keyword, then a whole word, then the shorter name', () => {
    expect(rankApps(apps, 'calc').map((a) => a.id)).toEqual(['org.gnome.Calculator', 'calcurse', 'org.example.Editor']);
    expect(rankApps(apps.slice(2).concat({ id: 'calc-long', name: 'Calc Tool Deluxe', file: 'x' }), 'calc').map((a) => a.id)).toEqual(['calc-long', 'calcurse']);
    expect(rankApps(apps, 'calculator').map((a) => a.id)[0]).toBe('org.gnome.Calculator');
    expect(rankApps(apps, 'editor').map((a) => a.id)[0]).toBe('org.example.Editor');
  });

  it('opens a new blank document each time, never over an earlier one', async () => {
    await data('app.open', { appName: 'Word' });
    await data('app.open', { appName: 'winword' });
    await data('app.open', { appName: 'excel' });
    await data('app.open', { appName: 'ppt' });
    expect(opened()).toEqual(['/tmp/u/Orbitane_新建文档.docx', '/tmp/u/Orbitane_新建文档 (2).docx', '/tmp/u/Orbitane_新建工作簿.xlsx', '/tmp/u/Orbitane_新建演示.pptx']);
    const zip = await JSZip.loadAsync(written.get('/tmp/u/Orbitane_新建工作簿.xlsx')!);
    expect(await zip.file('xl/workbook.xml')!.async('string')).toContain('name="Sheet1"');
    const pptx = await JSZip.loadAsync(written.get('/tmp/u/Orbitane_新建演示.pptx')!);
    expect(Object.keys(pptx.files)).toContain('ppt/slides/slide1.xml');
  });
});

describe('uninstall and deep clean', () => {
  const candidate = (name: string, pkg: string) => ({ name, id: pkg, file: '/usr/share/applications/' + pkg + '.desktop', kind: 'dpkg', package: pkg, version: '1.0' });
  let installed: Set<string>;

  beforeEach(() => {
    installed = new Set(['qqmusic']);
    answers['op:app_lookup'] = ({ name }) => {
      if (name === 'Q') return { status: 'ambiguous', candidates: [candidate('QQ', 'qq'), candidate('QQMusic', 'qqmusic')], message: '「Q」匹配到多个应用: QQ (qq), QQMusic (qqmusic)。请指明要卸载哪一个。' };
      if (name === 'QQMusic' && installed.has('qqmusic')) return { status: 'found', candidates: [candidate('QQMusic', 'qqmusic')] };
      return { status: 'not_found', candidates: [] };
    };
    answers['op:app_remove'] = ({ package: pkg, dryRun }) => {
      if (dryRun) return { status: 'planned', removes: [pkg], command: 'pkexec apt-get remove -y ' + pkg };
      installed.delete(pkg);
      return { status: 'removed', output: 'Removing ' + pkg, command: 'pkexec apt-get remove -y ' + pkg };
    };
    answers['op:kill_by_name'] = () => ({ success: true, killed: [{ pid: 9, name: 'qqmusic' }] });
    answers['op:deep_clean'] = ({ dryRun, ids }) => ({ status: 'success', cleanedPaths: ids.map((id: string) => HOME + '/.local/share/applications/' + id + '.desktop'), errors: [], dryRun });
  });

  it('refuses system components before anything runs', async () => {
    for (const [skill, name] of [['app.uninstall', 'explorer.exe'], ['app.uninstall', 'systemd'], ['app.deep_clean', 'gnome-shell']]) {
      const r = await run(skill, { appName: name });
      expect(r.error?.message).toMatch(/^拒绝(卸载|清理)：「.+」是系统关键组件/);
    }
    for (const installPath of ['/tmp/x', HOME, HOME + '/.config', HOME + '/../other/app', 'C:\\Windows\\Temp\\x']) {
      const r = await run('app.deep_clean', { appName: 'QQMusic', installPath });
      expect(r.error?.message).toBe('拒绝删除：路径 "' + installPath + '" 位于系统保护目录下，操作终止。');
    }
    expect(calls.filter((c) => c.cmd.startsWith('op:'))).toEqual([]);
    expect(protectedInstallPath(HOME + '/Apps/Tool', HOME)).toBe(false);
    expect(protectedInstallPath(HOME + '/Tool.AppImage', HOME)).toBe(false);
  });

  it('lists the candidates of an ambiguous name and removes nothing', async () => {
    const r = await data('app.uninstall', { appName: 'Q' });
    expect(r.status).toBe('failed');
    expect(r.message).toBe('「Q」匹配到多个应用: QQ (qq), QQMusic (qqmusic)。请指明要卸载哪一个。');
    expect(asked('op:app_remove')).toEqual([]);
    expect(asked('op:kill_by_name')).toEqual([]);
  });

  it('confirms the exact package, ends exactly its processes and verifies the removal', async () => {
    const r = await data('app.uninstall', { appName: 'QQMusic' });
    expect(r).toMatchObject({ status: 'success', removedApp: { name: 'QQMusic', version: '1.0' } });
    expect(r.message).toBe('「QQMusic」已成功卸载。如需深度清理残留文件和注册表，请输入"深度清理"。');
    expect(modal.asked[0]).toBe('即将卸载应用「QQMusic」，此操作不可逆，确定要继续吗？');
    expect(modal.asked[1]).toContain('dpkg: qqmusic 1.0');
    expect(asked('op:kill_by_name')).toEqual([{ names: ['QQMusic'] }]);
    expect(r.steps.map((s: any) => s.step + ':' + s.status)).toEqual(['查找已安装应用:found', '终止进程:done', '执行卸载:success', '验证卸载:success']);
  });

  it('stops when the user declines the concrete list', async () => {
    modal.answers = [true, false];
    const r = await data('app.uninstall', { appName: 'QQMusic' });
    expect(r.status).toBe('cancelled');
    expect(installed.has('qqmusic')).toBe(true);
    expect(asked('op:kill_by_name')).toEqual([]);
  });

  it('cleans the exact ids inside the home folder after one confirmation of the paths', async () => {
    answers.fs_crud_delete = () => null;
    const r = await data('app.deep_clean', { appName: 'QQMusic', installPath: HOME + '/Apps/QQMusic' });
    expect(asked('op:deep_clean')[0]).toEqual({ ids: ['qqmusic', 'QQMusic'], cleanAppData: false, cleanStartup: true, dryRun: true });
    expect(modal.asked[1]).toContain(HOME + '/.local/share/applications/qqmusic.desktop');
    expect(modal.asked[1]).toContain(HOME + '/Apps/QQMusic');
    expect(r.cleanedRegistryKeys).toEqual([]);
    expect(r.steps.map((s: any) => s.step)).toContain('标准卸载');
  });
});

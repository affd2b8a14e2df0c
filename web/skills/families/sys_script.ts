// System skills: processes, windows, dialogs and notifications, the environment, the clipboard,
// the file manager's selection, a browser's address and scripts.
import { DEFAULT_WAIT_MS } from '../interop/process_interop_service';
import type { InteropServices } from '../interop';
import { SkillCategory, errorMessage, type SkillContext, type BuiltinSkill, type SkillParameters } from '../types';
import type { SkillHost } from './host';
import { runOp } from './fs_paths';

const TAG = 'SystemSkills';

// Display names and the process names they stand for (this desktop's names after the others').
export const APP_ALIASES: readonly [string, string[]][] = [
  ['抖音', ['Douyin', 'DouYin']],
  ['微信', ['WeChat', 'wechat']],
  ['钉钉', ['DingTalk', 'dingtalk']],
  ['飞书', ['Feishu', 'Lark', 'feishu', 'bytedance-feishu']],
  ['腾讯会议', ['WeMeet', 'wemeetapp']],
  ['网易云音乐', ['cloudmusic', 'netease-cloud-music']],
  ['酷狗音乐', ['KuGou']],
  ['酷我音乐', ['KwMusic']],
  ['QQ音乐', ['QQMusic', 'qqmusic']],
  ['百度网盘', ['BaiduNetdisk', 'baidunetdisk']],
  ['迅雷', ['Thunder']],
  ['有道词典', ['YoudaoDict']],
  ['搜狗输入法', ['SogouInput', 'sogoupinyin']],
  ['WPS', ['wps', 'wpp', 'et']],
  ['企业微信', ['WXWork']],
  ['剪映', ['JianyingPro']],
  ['Telegram', ['Telegram', 'telegram-desktop']],
];

// The name and the process names of its alias rows. `exact`: only rows whose display name is the
// name (what a kill uses: "QQ" must not take in QQ音乐's QQMusic); otherwise also rows whose
// display name contains the name or is contained in it.
export function expandName(name: string, exact = false): string[] {
  const base = name.trim().replace(/\.exe$/i, '');
  const lower = base.toLowerCase();
  const out = [base];
  for (const [display, names] of APP_ALIASES) {
    const d = display.toLowerCase();
    if (d === lower || (!exact && lower !== '' && (d.includes(lower) || lower.includes(d)))) {
      for (const n of names) if (!out.some((o) => o.toLowerCase() === n.toLowerCase())) out.push(n);
    }
  }
  return out;
}

// Processes sys.process_list leaves out, compared lower-cased: the other desktop's system
// processes and this one's session and kernel helpers.
export const HIDDEN_PROCESSES = new Set([
  'system idle process', 'system', 'registry', 'smss.exe', 'csrss.exe', 'wininit.exe', 'services.exe', 'lsass.exe', 'svchost.exe',
  'fontdrvhost.exe', 'dwm.exe', 'winlogon.exe', 'logonui.exe', 'spoolsv.exe', 'wudfhost.exe', 'dashost.exe', 'sihost.exe',
  'taskhostw.exe', 'ctfmon.exe', 'conhost.exe', 'runtimebroker.exe', 'dllhost.exe', 'backgroundtaskhost.exe', 'searchhost.exe',
  'startmenuexperiencehost.exe', 'textinputhost.exe', 'shellexperiencehost.exe', 'applicationframehost.exe', 'systemsettings.exe',
  'securityhealthservice.exe', 'securityhealthsystray.exe', 'sgrmbroker.exe', 'searchindexer.exe', 'searchprotocolhost.exe',
  'searchfilterhost.exe', 'audiodg.exe', 'msdtc.exe', 'lsaiso.exe', 'memorystatus.exe', 'gameinputsvc.exe', 'wmiprvse.exe',
  'wmiapsrv.exe', 'msiexec.exe', 'compattelrunner.exe', 'musnotification.exe', 'lockapp.exe', 'useroobebroker.exe',
  'widgetservice.exe', 'widgets.exe',
  'systemd', 'systemd-journal', 'systemd-journald', 'systemd-logind', 'systemd-udevd', 'systemd-resolve', 'systemd-resolved',
  'systemd-timesyn', 'systemd-timesyncd', 'systemd-oomd', 'systemd-userdbd', '(sd-pam)', 'dbus-daemon', 'dbus-broker',
  'dbus-broker-lau', 'kthreadd', 'init', 'agetty', 'cron', 'rsyslogd', 'polkitd', 'udisksd', 'upowerd', 'rtkit-daemon',
  'at-spi-bus-laun', 'at-spi2-registr', 'gvfsd', 'xdg-permission-', 'xdg-document-po',
]);

// Kernel threads: "kworker/0:1", "ksoftirqd/0", "migration/1", "rcu_preempt"...
const KERNEL_THREAD = /^(kworker|ksoftirqd|migration|rcu_|cpuhp|idle_inject|irq\/|watchdog|kcompactd|kswapd|khugepaged|kauditd|kdevtmpfs|oom_reaper|writeback|kblockd|jbd2|ext4-)/;

export function hiddenProcess(name: string): boolean {
  const lower = name.toLowerCase();
  return HIDDEN_PROCESSES.has(lower) || KERNEL_THREAD.test(lower);
}

export const SCRIPT_OUTPUT_LIMIT = 10_000;
export const WINDOW_SETTLE_MS = 1_200;

interface ProcessRow {
  pid: number;
  name?: string;
}

function params(properties: SkillParameters['properties'], required: string[] = []): SkillParameters {
  return { type: 'object', properties, required };
}

const text = (description: string) => ({ type: 'string', description });

const contextRecord = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

const nonEmpty = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);

// The window title a pick left in the context.
function contextWindowTitle(c: SkillContext): string | undefined {
  return nonEmpty(contextRecord(c.resources).window_title) ?? nonEmpty(contextRecord(c.contextData).window_title) ?? nonEmpty(c.window_title);
}

const oneDecimal = (n: number) => (Math.round(n * 10) / 10).toFixed(1);

export interface SystemSkillDeps {
  sleep: (ms: number) => Promise<void>;
}

export function systemSkills(host: SkillHost, interop: Pick<InteropServices, 'process' | 'window' | 'dialog'>, deps: SystemSkillDeps): BuiltinSkill[] {
  const base = { category: SkillCategory.SYSTEM_CONTROL, safetyLevel: 'safe' as const, priority: 50 };
  const showModal = (title: string, message: string, level = 'info') => interop.dialog.showModal(title, message, level);

  // Every process of the expanded name, each pid once; a candidate whose query fails is passed over.
  const processesOf = async (name: string) => {
    const seen = new Set<number>();
    const out: unknown[] = [];
    for (const candidate of expandName(name)) {
      try {
        for (const p of await interop.process.checkProcessStatus(candidate)) {
          const pid = (p as ProcessRow).pid;
          if (seen.has(pid)) continue;
          seen.add(pid);
          out.push(p);
        }
      } catch (e) {
        host.log.debug(TAG, '进程查询失败（忽略）: ' + candidate, e);
      }
    }
    return out;
  };

  // Asked once: neither `powershell` nor `pwsh` may be installed here.
  let shell = true;
  void Promise.resolve()
    .then(() => host.invoke('powershell_available'))
    .then((found) => void (shell = found !== false), () => undefined);

  return [
    {
      name: 'script.run_powershell',
      offered: () => shell,
      description: '执行一段 PowerShell 脚本并返回输出（需要本机安装 pwsh）。危险操作，执行前需用户确认。',
      category: SkillCategory.SYSTEM_INTEGRATION,
      safetyLevel: 'dangerous',
      priority: 10,
      tags: ['脚本', 'PowerShell', 'script'],
      parameters: params({ script: text('要执行的 PowerShell 脚本'), description: text('脚本用途说明') }, ['script']),
      handler: async (p) => {
        const description = nonEmpty(p.description) ?? '自定义脚本';
        try {
          const raw = await host.invoke('run_powershell', { script: String(p.script) });
          const full = typeof raw === 'string' ? raw : JSON.stringify(raw ?? '');
          const truncated = full.length > SCRIPT_OUTPUT_LIMIT;
          const output = truncated ? full.slice(0, SCRIPT_OUTPUT_LIMIT) + '\n\n... (输出已截断，共 ' + full.length + ' 字符)' : full;
          return { status: 'success', output, description, truncated };
        } catch (e) {
          const error = errorMessage(e);
          return { status: 'error', error, description, message: 'PowerShell 脚本执行失败: ' + error };
        }
      },
    },
    {
      ...base,
      name: 'sys.process_list',
      description: '列出正在运行的进程（按名称分组，最多 50 组，系统进程除外）。查询某个程序是否在运行请用 sys.process_check。',
      tags: ['进程', '任务管理器', 'process'],
      parameters: params({}),
      handler: async () => {
        const list = (await host.invoke('process_list')) as unknown as ProcessRow[];
        const groups = new Map<string, number[]>();
        for (const p of Array.isArray(list) ? list : []) {
          const name = nonEmpty(p.name) ?? 'unknown';
          if (hiddenProcess(name)) continue;
          const pids = groups.get(name) ?? [];
          pids.push(p.pid);
          groups.set(name, pids);
        }
        return [...groups]
          .map(([name, pids]) => ({ name, instances: pids.length, pids }))
          .sort((a, b) => b.instances - a.instances)
          .slice(0, 50);
      },
    },
    {
      ...base,
      name: 'sys.kill_app',
      safetyLevel: 'dangerous',
      description: '强制结束进程：按名称（name，只结束名称完全相同的进程）或进程号（pid）。危险操作，执行前需用户确认。',
      tags: ['结束', '关闭', '杀进程', 'kill'],
      examples: [{ userSays: '关闭微信', params: { name: '微信' } }],
      parameters: params({ name: text('进程或应用名称'), pid: { type: 'number', description: '进程 ID' } }),
      handler: async (p) => {
        const name = nonEmpty(p.name);
        if (name) {
          const searchNames = expandName(name, true);
          try {
            const r = await runOp(host, 'kill_by_name', { names: searchNames });
            return { success: r.success === true, method: 'by_name', target: name, searchNames, message: r.message, killed: r.killed };
          } catch (e) {
            return { success: false, method: 'by_name', target: name, error: errorMessage(e) };
          }
        }
        const pid = typeof p.pid === 'number' ? p.pid : typeof p.pid === 'string' && /^\d+$/.test(p.pid.trim()) ? Number(p.pid) : undefined;
        if (pid === undefined) throw new Error('sys.kill_app 需要提供 name（进程名称）或 pid（进程ID）参数');
        return host.invoke('process_kill', { pid });
      },
    },
    {
      ...base,
      name: 'sys.window_manage',
      description: '按标题或类名对窗口执行 maximize、minimize、restore 或 focus。',
      tags: ['窗口', '最大化', '最小化', 'window'],
      parameters: params(
        { title: text('窗口标题'), className: text('窗口类名'), action: { type: 'string', enum: ['maximize', 'minimize', 'restore', 'focus'], description: '操作' } },
        ['action'],
      ),
      handler: async (p) => {
        const action = String(p.action);
        const r = await host.invoke('window_set_state', { title: nonEmpty(p.title) ?? null, className: nonEmpty(p.className) ?? null, action });
        // The window manager animates: later steps should find the window where it ends up.
        if (action === 'focus' || action === 'maximize') await deps.sleep(WINDOW_SETTLE_MS);
        return r;
      },
    },
    {
      ...base,
      name: 'sys.window_focus_precise',
      description: '按窗口标题把窗口切到前台（appTitle 为标题的一部分）。',
      tags: ['聚焦', '切换窗口', 'focus'],
      parameters: params({ appTitle: text('目标窗口标题') }, ['appTitle']),
      handler: async (p, c) => {
        const title = nonEmpty(p.appTitle) ?? nonEmpty(c.window_title);
        if (!title) return { success: false, message: '缺少必要参数：需要提供 appTitle（目标窗口标题）' };
        try {
          return await interop.window.focusApplication(title);
        } catch (e) {
          host.log.warn(TAG, '按标题聚焦失败，尝试备选: ' + errorMessage(e));
        }
        const alternatives: string[] = [];
        const picked = contextWindowTitle(c);
        if (picked && picked.toLowerCase().includes(title.toLowerCase())) alternatives.push(picked);
        const process = nonEmpty(contextRecord(c.contextData).process_name ?? c.process_name)?.replace(/\.exe$/i, '');
        if (process && process !== title) alternatives.push(process);
        for (const alt of alternatives) {
          try {
            return await interop.window.focusApplication(alt);
          } catch (e) {
            host.log.warn(TAG, '备选聚焦失败: ' + alt, e);
          }
        }
        return { success: false, message: '未找到窗口: "' + title + '"' };
      },
    },
    {
      ...base,
      name: 'sys.wait',
      category: SkillCategory.UTILITY,
      description: '等待指定的毫秒数（duration）。',
      tags: ['等待', '延时', 'wait'],
      parameters: params({ duration: { type: 'number', description: '等待时长（毫秒）' } }, ['duration']),
      handler: async (p, _c, run) => {
        const ms = Math.max(0, Math.round(Number(p.duration) || 0));
        await Promise.race([deps.sleep(ms), new Promise<void>((resolve) => run?.signal?.addEventListener('abort', () => resolve(), { once: true }))]);
        return 'Waited for ' + ms + 'ms';
      },
    },
    {
      ...base,
      name: 'sys.show_modal',
      description: '弹出系统对话框（title、message，level 为 info、warning 或 error），用户确认时返回 true。',
      tags: ['弹窗', '提示', '对话框', 'modal'],
      parameters: params(
        { title: text('标题'), message: text('内容'), level: { type: 'string', enum: ['info', 'warning', 'error'], description: '级别' } },
        ['title', 'message'],
      ),
      handler: (p) => showModal(String(p.title), String(p.message), nonEmpty(p.level) ?? 'info'),
    },
    {
      ...base,
      name: 'sys.process_check',
      description: '查询某个程序是否在运行（name），返回其进程的 pid、名称、CPU 与内存。',
      tags: ['进程', '是否运行', 'process'],
      examples: [{ userSays: '微信在运行吗', params: { name: '微信' } }],
      parameters: params({ name: text('进程或应用名称') }, ['name']),
      handler: (p) => processesOf(String(p.name)),
    },
    {
      ...base,
      name: 'sys.process_wait',
      description: '等待进程出现（condition "exist"）或退出（"exit"），timeoutMs 默认 10000。',
      tags: ['等待进程', 'process'],
      parameters: params(
        { name: text('进程名称'), condition: { type: 'string', enum: ['exist', 'exit'], description: '条件' }, timeoutMs: { type: 'number', description: '超时（毫秒）' } },
        ['name', 'condition'],
      ),
      handler: (p) => interop.process.waitForProcess(String(p.name), String(p.condition), typeof p.timeoutMs === 'number' ? p.timeoutMs : DEFAULT_WAIT_MS),
    },
    {
      ...base,
      name: 'sys.env_info',
      description: '报告系统环境：系统版本、计算机名、用户名、主文件夹、桌面/文档/下载文件夹、临时目录、内存与处理器。',
      tags: ['系统信息', '环境', 'env'],
      parameters: params({}),
      handler: async (_p, _c, run) => runOp(host, 'env_info', {}, run),
    },
    {
      ...base,
      name: 'sys.notification',
      description: '发送一条桌面通知（title、message）。',
      tags: ['通知', '提醒', 'notification'],
      parameters: params({ title: text('标题'), message: text('内容') }, ['title', 'message']),
      handler: async (p) => {
        const title = String(p.title);
        const message = String(p.message);
        try {
          // The texts go as data: the notification service shows them, nothing reads them as markup.
          await host.invoke('plugin:notification|notify', { options: { title, body: message } });
          return { status: 'success', title };
        } catch (e) {
          host.log.warn(TAG, '系统通知不可用，改用对话框: ' + errorMessage(e));
          await showModal(title, message, 'info');
          return { status: 'fallback', title, method: 'modal' };
        }
      },
    },
    {
      ...base,
      name: 'sys.get_selected_files',
      description: '读取文件管理器中当前选中的文件路径。',
      tags: ['选中文件', 'selection'],
      parameters: params({}),
      handler: () => host.invoke('get_explorer_selection'),
    },
    {
      ...base,
      name: 'sys.clipboard_set',
      description: '写入剪贴板：type 为 "text"（文本）、"image"（图片文件路径）或 "files"（文件路径列表），content 为内容。',
      tags: ['剪贴板', '复制', 'clipboard'],
      parameters: params({ type: { type: 'string', enum: ['text', 'image', 'files'], description: '类型' }, content: text('内容') }, ['type', 'content']),
      handler: async (p) => {
        const content = p.content;
        if (content === undefined || content === null) throw new Error('sys.clipboard_set 的 content 为空（可能前置步骤失败导致变量未解析）');
        if (p.type === 'image') return host.invoke('write_files_to_clipboard', { paths: [String(content)] });
        if (p.type === 'files') {
          let paths: string[] | undefined;
          if (Array.isArray(content)) paths = content.map(String);
          else {
            try {
              const parsed = JSON.parse(String(content));
              if (Array.isArray(parsed)) paths = parsed.map(String);
            } catch {
              // a plain list: split below
            }
            paths ??= String(content).split(',').map((s) => s.trim()).filter((s) => s !== '');
          }
          return host.invoke('write_files_to_clipboard', { paths });
        }
        const value = typeof content === 'object' ? JSON.stringify(content, null, 2) : String(content);
        await host.invoke('cmd_clipboard_write_text', { text: value });
        return { success: true, message: '文本已写入系统剪贴板' };
      },
    },
    {
      ...base,
      name: 'sys.clipboard_get',
      description: '读取剪贴板中的文本。',
      tags: ['剪贴板', '粘贴', 'clipboard'],
      parameters: params({ type: { type: 'string', enum: ['text'], description: '类型' } }),
      handler: () => host.invoke('cmd_clipboard_read_text'),
    },
    {
      ...base,
      name: 'sys.get_browser_url',
      description: '读取浏览器窗口（windowTitle）地址栏中的网址。',
      tags: ['网址', '浏览器', 'url'],
      parameters: params({ windowTitle: text('浏览器窗口标题') }, ['windowTitle']),
      handler: async (p, c) => {
        const windowTitle = nonEmpty(p.windowTitle) ?? nonEmpty(contextRecord(c.contextData).window_title) ?? nonEmpty(contextRecord(c.resources).window_title);
        if (!windowTitle) return { status: 'failed', url: null, message: '缺少 windowTitle 参数，无法定位浏览器窗口' };
        try {
          const url = nonEmpty(await host.invoke('cmd_get_browser_url', { windowTitle, processName: null }));
          if (url) return { status: 'success', url, windowTitle, message: '成功读取浏览器 URL: ' + url };
          return { status: 'success', url: null, windowTitle, message: '地址栏当前显示的不是 URL（可能是搜索词），请使用截图+OCR 方式获取内容' };
        } catch (e) {
          return { status: 'failed', url: null, windowTitle, message: '读取浏览器 URL 失败: ' + errorMessage(e) };
        }
      },
    },
    {
      ...base,
      name: 'sys.get_system_stats',
      description: '读取当前 CPU 与内存占用。',
      tags: ['CPU', '内存', '系统状态', 'stats'],
      parameters: params({}),
      handler: async () => {
        let s: Record<string, unknown>;
        try {
          s = (await host.invoke('get_system_stats')) as unknown as Record<string, unknown>;
        } catch (e) {
          throw new Error('系统信息获取失败: ' + errorMessage(e));
        }
        const gb = (v: unknown) => oneDecimal(Number(v) / 1024 ** 3);
        return { ...s, status: 'success', message: '系统状态：CPU ' + oneDecimal(Number(s.cpu_usage)) + '%, 内存 ' + gb(s.memory_used) + '/' + gb(s.memory_total) + ' GB' };
      },
    },
  ];
}

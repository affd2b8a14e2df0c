// The fixed table of sentence rules: a request that one of them recognises gets its plan without
// asking a model. Rules are tried in order; an extractor that answers no steps lets the next try.
import type { SkillName } from '../catalogue';
import { step, type PlanStep } from './plan';

export interface ContextReference {
  name?: string;
  path?: string;
  contextData?: Record<string, unknown> | null;
  [key: string]: unknown;
}

// What the rules know of this machine: the user's home folder once it has been read.
export interface RouterEnv {
  home: string | null;
}

export interface RouterRule {
  id: string;
  patterns: RegExp[];
  extract: (match: RegExpMatchArray, input: string, refs: readonly (ContextReference | string)[], env: RouterEnv) => PlanStep[];
}

const END_MARKS = /[。.！!]+$/;
const QUOTES: [string, string][] = [['"', '"'], ["'", "'"], ['“', '”'], ['‘', '’'], ['「', '」']];
const CLICK_TAILS = ['的按钮', '这个按钮', '按钮', '的图标', '这个图标', '图标', '这个', '的', '这些', '一下'];
const CLICK_HEADS = ['这个', '那个', '的'];

function unquote(s: string): string {
  for (const [a, b] of QUOTES) if (s.length >= 2 && s.startsWith(a) && s.endsWith(b)) return s.slice(a.length, -b.length);
  return s;
}

// The text to look for on screen, or null when the words do not name a target.
export function clickTarget(raw: string, forClick: boolean): string | null {
  let t = unquote(raw.trim()).trim();
  const tail = CLICK_TAILS.find((x) => t.endsWith(x));
  if (tail) t = t.slice(0, -tail.length);
  const head = CLICK_HEADS.find((x) => t.startsWith(x));
  if (head) t = t.slice(head.length);
  t = unquote(t.trim()).trim();
  if (!t || t.length > 20 || t === '一下') return null;
  if (forClick && /桌面上|文件夹|目录/.test(t)) return null;
  // A key combination after 按下 or press is a shortcut, not a label on the screen.
  if (isKeyCombination(t)) return null;
  return t;
}

function keysOf(text: string): string[] {
  return text.split('+').map((k) => k.trim()).filter(Boolean);
}

function isKeyCombination(text: string): boolean {
  return text.includes('+') && keysOf(text).length >= 2 && keysOf(text).every((k) => /^[a-z0-9]+$/i.test(k));
}

function refName(r: ContextReference | string | undefined): string | undefined {
  if (typeof r === 'string') return r || undefined;
  return typeof r?.name === 'string' && r.name ? r.name : undefined;
}

function locateAndClick(target: string, input: string, refs: readonly (ContextReference | string)[], double: boolean): PlanStep[] {
  const capture: Record<string, unknown> = { skipValidation: true };
  const app = refName(refs[0]);
  if (app) capture.targetApp = app;
  const at = { x: '{{PREVIOUS_RESULT.x}}', y: '{{PREVIOUS_RESULT.y}}', button: 'left' };
  return [
    step('screen.capture', capture, '截取当前屏幕以定位 "' + target + '"'),
    step(
      'ui.find_text',
      {
        imagePath: '{{PREVIOUS_RESULT.path}}',
        text: target,
        exclude: input,
        window_offset_x: '{{PREVIOUS_RESULT.window_offset.x}}',
        window_offset_y: '{{PREVIOUS_RESULT.window_offset.y}}',
        scale_factor: '{{PREVIOUS_RESULT.scale_factor}}',
      },
      '在截图中定位 ' + target,
    ),
    double ? step('input.mouse_double_click_at', at, '双击 ' + target) : step('input.mouse_click_at', at, '点击 ' + target),
  ];
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
}

// The renamed file stays in its folder, joined with the separator the path already uses.
function renamePointed(newName: string, refs: readonly (ContextReference | string)[]): PlanStep[] {
  const ref = refs[0];
  if (!ref || typeof ref === 'string' || typeof ref.path !== 'string' || !ref.path) return [];
  if (ref.contextData?.type === 'directory') return [];
  const old = ref.path;
  const cut = lastSeparator(old);
  if (cut < 0) return [];
  const oldName = old.slice(cut + 1);
  const dot = oldName.lastIndexOf('.');
  let name = newName.trim();
  if (!name) return [];
  if (!name.includes('.') && dot > 0) name += oldName.slice(dot);
  const destination = old.slice(0, cut) + old[cut] + name;
  return [step('fs.move', { source: old, destination }, '重命名文件: ' + oldName + ' -> ' + name)];
}

function batchPattern(kind: string): string {
  if (/word/i.test(kind)) return '*.doc*';
  if (/记事本|txt/i.test(kind)) return '*.txt';
  if (/excel/i.test(kind)) return '*.xls*';
  if (/pdf/i.test(kind)) return '*.pdf';
  return '*.*';
}

const whole = (body: string) => new RegExp('^(?:' + body + ')$', 'i');
const prefix = (body: string) => new RegExp('^(?:' + body + ')', 'i');
const ABSOLUTE = /^(?:[a-z]:[\\/]|\/|\\\\)/i;
const fixed = (skill: SkillName, rationale: string, params: Record<string, unknown> = {}) => () => [step(skill, { ...params }, rationale)];

export const ROUTER_RULES: readonly RouterRule[] = [
  { id: 'url_detect', patterns: [/^https?:\/\/\S+$/i], extract: (_m, input) => [step('web.fetch_content', { url: input }, '抓取网页内容')] },
  { id: 'screenshot', patterns: [whole('截图|截屏|截幕|屏幕截图|screenshot|capture screen')], extract: fixed('screen.capture', '截取当前屏幕') },
  {
    id: 'click_ui_element',
    patterns: [/^(?:点击一下|点击|点一下|按一下|按下|选择|选|click|tap|press)\s*(.+?)[。.！!]*$/i],
    extract: (m, input, refs) => {
      const t = clickTarget(m[1], true);
      return t ? locateAndClick(t, input, refs, false) : [];
    },
  },
  {
    id: 'double_click_ui_element',
    patterns: [/^(?:双击一下|双击|double click)\s*(.+?)[。.！!]*$/i],
    extract: (m, input, refs) => {
      const t = clickTarget(m[1], false);
      return t ? locateAndClick(t, input, refs, true) : [];
    },
  },
  { id: 'open_app', patterns: [/^(?:打开|启动|运行|open|launch|start)\s+(.+)$/i], extract: (m) => [step('app.open', { appName: m[1].trim() }, '打开 ' + m[1].trim())] },
  {
    id: 'copy_file',
    patterns: [/^(?:复制|拷贝|copy)\s*(.+?)\s+(?:到|to)\s+(.+)$/i],
    extract: (m) => [step('fs.copy', { source: m[1].trim(), destination: m[2].trim() }, '复制文件: ' + m[1].trim() + ' → ' + m[2].trim())],
  },
  {
    id: 'move_file',
    patterns: [/^(?:移动|搬|move)\s*(.+?)\s+(?:到|to)\s+(.+)$/i, /^(?:重命名|rename)\s*(.+?)\s+(?:为|as|to)\s+(.+)$/i],
    extract: (m) => [step('fs.move', { source: m[1].trim(), destination: m[2].trim() }, '移动/重命名: ' + m[1].trim() + ' → ' + m[2].trim())],
  },
  { id: 'delete_file', patterns: [/^(?:删除|移除|delete|remove)\s+(.+)$/i], extract: (m) => [step('fs.delete', { path: m[1].trim() }, '删除: ' + m[1].trim())] },
  { id: 'env_info', patterns: [whole('系统信息|系统配置|电脑信息|硬件信息|system info')], extract: fixed('sys.env_info', '获取系统环境信息') },
  {
    id: 'list_dir',
    patterns: [/^(?:列出|查看|浏览|list|ls|dir)\s+(.+?)(?:目录|文件夹|下的文件|的内容)?$/i],
    extract: (m) => {
      const d = m[1].trim();
      return ABSOLUTE.test(d) ? [step('fs.list_dir', { directory: d }, '列出目录: ' + d)] : [];
    },
  },
  { id: 'echo', patterns: [/^(?:echo|回显)\s+(.+)$/i], extract: (m) => [step('sys.echo', { content: m[1] }, '回显: ' + m[1])] },
  {
    id: 'keyboard_shortcut',
    patterns: [/^(?:按一下|按下|按|快捷键|shortcut)\s+(\S+)$/i],
    extract: (m) => {
      const keys = keysOf(m[1]);
      if (keys.length < 2) return [];
      return [step('input.shortcut', { modifiers: keys.slice(0, -1).map((k) => k.toLowerCase()), key: keys[keys.length - 1].toLowerCase() }, '执行快捷键: ' + m[1])];
    },
  },
  {
    id: 'type_text',
    patterns: [/^(?:输入文本|输入内容|输入|打字)\s+(.+)$/i],
    extract: (m) => {
      let t = m[1].trim().replace(END_MARKS, '');
      const q = /^"(.*)"$/.exec(t) ?? /^「(.*)」$/.exec(t);
      if (q) t = q[1];
      return t ? [step('input.type', { text: t }, '输入文本: ' + t)] : [];
    },
  },
  {
    id: 'paste',
    patterns: [whole('粘贴|paste'), /^(?:粘贴|ctrl\+v)\s*(.+)$/i],
    extract: (m) =>
      m[1] === undefined
        ? [step('input.shortcut', { modifiers: ['ctrl'], key: 'v' }, '粘贴内容')]
        : [step('sys.clipboard_set', { content: m[1].trim(), type: 'text' }, '设置剪贴板内容: ' + m[1].trim())],
  },
  {
    id: 'scroll',
    patterns: [prefix('(?:向上|往上)滚动|(?:向下|往下|往下滑)滚动|滚上去|滚下去|上滚|下滚|滚动(?:一下|一点)')],
    extract: (m) => {
      const up = /向上|往上|上滚|滚上去/.test(m[0]);
      return [step('input.mouse_scroll', { direction: up ? 'up' : 'down', amount: 3 }, up ? '向上滚动' : '向下滚动')];
    },
  },
  {
    id: 'read_file',
    patterns: [/^(?:读取|打开|查看|分析|解析)\s+(.{2,30}?(?:文件|文档|内容))$/, /^(?:读取|打开|查看)\s*(.+?)\s+(?:文件|文档)$/],
    extract: (m) => [step('fs.read', { path: m[1].trim() }, '读取文件: ' + m[1].trim())],
  },
  {
    id: 'search_file',
    patterns: [/^(?:搜索文件|找文件|搜索|查找|找)\s+(.+)$/, /^(?:帮我找|有没有|是否有)\s*(.+?)[?？吗]*$/],
    // The words name the file; the user's home folder is searched (unknown: the step lacks its folder).
    extract: (m, _input, _refs, env) => {
      const words = m[1].trim();
      if (!words) return [];
      const params: Record<string, unknown> = { pattern: words };
      if (env.home) params.directory = env.home;
      return [step('fs.search', params, '搜索文件: ' + words)];
    },
  },
  {
    id: 'list_process',
    patterns: [whole('(?:查看|列出|显示)(?:进程|程序|运行的程序|后台)(?:列表)?'), /^(?:有哪些|哪些|现在).*运行/, /^(?:进程|程序).*(?:列表|运行|在跑)/],
    extract: fixed('sys.process_list', '列出当前运行的进程'),
  },
  {
    id: 'check_process',
    patterns: [/^(.{2,20}?)(?:在运行|运行吗|开了吗|开着吗|启动了|在不在|运行没)[吗呢了？?。!！]*$/],
    // Asked by name, so that a program with one process is found however many others run.
    extract: (m) => {
      const name = m[1].trim().replace(/^(?:看看|查看|检查)\s*/, '').replace(/(?:是否|还|正|已经)$/, '').trim();
      return name ? [step('sys.process_check', { name }, '查询进程状态: ' + name)] : [];
    },
  },
  {
    id: 'generate_excel',
    patterns: [whole('(?:生成|制作|创建|做成|导出|输出)(?:excel|表格|电子表格|xlsx)?'), prefix('(?:生成|制作|创建)\\s+(?:excel|表格|电子表格)'), prefix('(?:转为|转成|转换为)\\s*(?:excel|表格)')],
    extract: fixed('doc.generate_excel', '生成 Excel 表格'),
  },
  {
    id: 'generate_word',
    patterns: [whole('(?:生成|制作|创建|做成|导出)\\s*(?:word|文档|docx)'), prefix('(?:生成|制作)\\s+(?:word|文档)')],
    extract: fixed('doc.generate_word', '生成 Word 文档'),
  },
  {
    id: 'ocr_extract',
    patterns: [prefix('ocr(?:识别)?'), whole('(?:识别|提取)(?:图片|截图)?文字'), whole('(?:图片|截图)(?:转|识别|提取)文字')],
    extract: fixed('ocr.extract', 'OCR 识别文字'),
  },
  {
    id: 'sys_env',
    patterns: [whole('(?:系统|电脑|当前)(?:信息|配置|环境)?'), prefix('(?:我的|这台)(?:电脑|机器)'), prefix('(?:查看|获取)(?:系统|环境)')],
    extract: fixed('sys.env_info', '获取系统环境信息'),
  },
  {
    id: 'disk_info',
    patterns: [whole('(?:磁盘|硬盘|空间|容量)(?:信息|使用|剩余)?'), whole('(?:C盘|D盘|各盘)(?:空间|大小)?'), prefix('(?:还有多少|剩余多少)(?:空间|存储)')],
    extract: fixed('fs.disk_usage', '获取磁盘空间信息'),
  },
  {
    id: 'clipboard_write',
    patterns: [/^(?:复制到剪贴板|写入剪贴板|记到剪贴板)\s*(.*)$/, /^(?:把|将)\s+(.{1,200}?)\s+(?:复制|粘贴)/],
    extract: (m) => {
      const t = (m[1] ?? '').trim();
      return t ? [step('sys.clipboard_set', { content: t, type: 'text' }, '复制内容到剪贴板: ' + t.slice(0, 30) + '...')] : [];
    },
  },
  {
    id: 'rename_file',
    patterns: [
      /^(?:把这个文件|把那个文件)?(?:重命名为|重命名成|重命名|改名为|改名|修改名称为|修改名称|修改文件名为|修改文件名|改成)\s*(.+)$/,
      /^.*?(?:重命名|改名|修改名称|修改文件名)为\s*(.+)$/,
    ],
    extract: (m, _input, refs) => renamePointed(m[1], refs),
  },
  {
    id: 'batch_rename',
    patterns: [/^(?:将|把)(?:文件夹|目录)中的?(.*?)文件(?:修改名称为|重命名为|修改为|改成|改为|修改名称成)\s*(.+)$/i],
    extract: (m, _input, refs) => {
      const ref = refs[0];
      if (!ref || typeof ref === 'string' || typeof ref.path !== 'string' || !ref.path) return [];
      const pattern = batchPattern(m[1]);
      const template = m[2].trim();
      return [step('fs.batch_rename', { sourceDir: ref.path, pattern, template, dryRun: false }, '将目录中的 ' + pattern + ' 批量重命名为 ' + template)];
    },
  },
  { id: 'close_app', patterns: [/^(?:关闭|退出|结束)\s+(.+)$/], extract: (m) => [step('sys.kill_app', { name: m[1].trim() }, '关闭应用: ' + m[1].trim())] },
  {
    id: 'window_action',
    patterns: [whole('最小化(?:窗口)?|minimize'), whole('最大化(?:窗口)?|maximize'), whole('还原(?:窗口)?|restore')],
    extract: (m) => {
      const t = m[0].toLowerCase();
      const [action, text] = t.startsWith('最小化') || t === 'minimize' ? ['minimize', '最小化窗口'] : t.startsWith('最大化') || t === 'maximize' ? ['maximize', '最大化窗口'] : ['restore', '还原窗口'];
      return [step('sys.window_manage', { action }, text)];
    },
  },
];

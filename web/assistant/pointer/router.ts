// Everyday requests about a picked target (copy its path, open it, rename it, list the folder,
// read the file, close the window) become ready plans by fixed patterns, with no model. A request
// that would change a file or a window is routed only when it is a short command; anything else
// goes to the judge.
import { planOf, stepOf, type PlanStep, type SkillPlan } from '../../skills/planner/plan';
import { bareProcess, extensionOf, joinPath, lastPart, parentOf, text, type PickedElement } from './element';

export interface PointerPlan extends SkillPlan {
  skipEnrichmentWait: boolean;
  skipAiSummary: boolean;
  directMessage?: string;
  // Paths that must not exist when the plan runs: it would overwrite them.
  refuseExisting?: string[];
}

export interface PointerReference {
  index: number;
  name?: string;
  path?: string;
  contextData?: PickedElement | null;
}

const IMAGE = /\.(png|jpe?g|bmp|webp|gif)$/i;
const any = (words: readonly string[]) => new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|'));
const near = (a: readonly string[], b: readonly string[], n: number) => new RegExp('(?:' + any(a).source + ')[\\s\\S]{0,' + n + '}(?:' + any(b).source + ')');

export const INTENT = {
  reading: new RegExp(
    [
      any(['是什么', '写了什么', '什么内容', '讲了什么', '里面有什么', '有什么内容', '总结', '分析', '解释', '提取', '读取', '识别', '查看', '阅读', '预览', '概述', '摘要', '概括', '解读', '帮我看', '看一下', '看看', '看下', '了解一下', '理解一下', '瞧瞧']).source,
      near(['告诉我', '给我看', '展示', '显示'], ['内容', '文字', '数据', '信息'], 6).source,
      'ocr(?:识别|提取|文字)?',
    ].join('|'),
  ),
  ocrText: any(['ocr', '识别文字', '文字识别', '提取文字', '提取文本', '图片文字', '截图文字', '屏幕文字', '读图中文字']),
  opening: any(['打开', '运行', '启动', '执行', '开启', '启用']),
  openLocation: near(['打开', '显示', '定位', '查看'], ['所在位置', '所在文件夹', '文件位置', '文件夹位置', '目录位置'], 8),
  listDir: new RegExp(any(['是什么', '有什么', '里面有啥', '里面有什么']).source + '|(?:查看|列出|浏览|看看|看下|展示)[\\s\\S]*(?:目录|文件夹|内容|文件)'),
  directoryCount: new RegExp(near(['几个', '多少', '多少个', '数量', '统计', '有多少'], ['文件', 'word', 'docx', 'doc', 'excel', 'xlsx', 'xls', 'ppt', 'pptx', 'pdf'], 16).source + '|' + near(['文件', 'word', 'docx', 'doc', 'excel', 'xlsx', 'xls', 'ppt', 'pptx', 'pdf'], ['几个', '多少', '多少个', '数量', '统计', '有多少'], 16).source),
  search: any(['搜索', '查找', '找一下', '找出', '寻找', 'find', 'search']),
  mkdir: near(['新建', '创建', '建一个', '建立'], ['文件夹', '目录', 'folder', 'directory'], 8),
  createFile: near(['新建', '创建', '建一个', '建立'], ['文件', '文档', 'txt', 'md', 'json', 'csv'], 8),
  // A bare 改成 changes content as often as names: only with a word for the name.
  rename: /重命名|改名|更名|修改名称|修改文件名|rename|(?:名字|名称|文件名)[\s\S]{0,4}改成/,
  delete: any(['删除', '删掉', '移除', 'delete', 'remove']),
  moveTo: new RegExp('(?:' + any(['移动', '挪到', '移到', 'move']).source + ')[\\s\\S]{0,40}(?:到|至|to)\\s*["“「]?(?:[a-z]:[\\\\/]|/|~/)'),
  copyTo: new RegExp('(?:' + any(['复制', '拷贝', 'copy']).source + ')[\\s\\S]{0,40}(?:到|至|to)\\s*["“「]?(?:[a-z]:[\\\\/]|/|~/)'),
  compress: any(['压缩', '打包', 'zip', 'compress', 'archive']),
  decompress: any(['解压', '解压缩', '展开', 'unzip', 'decompress', 'extract']),
  info: any(['属性', '详情', '大小', '尺寸', '修改时间', '创建时间', '占多大', '多大', '文件信息', 'info', 'stat']),
  closing: any(['关闭', '退出', '结束', '关掉', '杀掉', '终止', '停止', 'kill', 'close', 'exit', 'quit']),
  forceClosing: /(?:强制)?(?:结束进程|杀掉|终止进程|kill|force close|terminate)/,
  capture: any(['截图', '截屏', '截取', '抓取', 'capture', 'screenshot']),
  copyPath: new RegExp(near(['复制', '拷贝', 'copy'], ['路径', '位置', '地址', 'path'], 8).source + '|' + near(['路径', '位置', '地址', 'path'], ['复制', '拷贝', 'copy'], 8).source),
  copyName: new RegExp(near(['复制', '拷贝', 'copy'], ['名称', '名字', '文件名', '标题', 'name'], 8).source + '|' + near(['名称', '名字', '文件名', '标题', 'name'], ['复制', '拷贝', 'copy'], 8).source),
  copy: /^(?:复制|拷贝|copy)(?:一下|这个|该|它|此|当前|选中|文件|目标|内容|文本|文字|\s)*$/,
  paste: /^(?:粘贴|贴上|paste)(?:一下|到这里|到这|当前|剪贴板内容|\s)*$/,
  focus: any(['聚焦', '激活', '切换到', '切到', '转到', '前台', '置前', 'focus', 'activate']),
  minimize: /最小化|minimi[sz]e/,
  maximize: /最大化|maximi[sz]e/,
  restore: any(['还原', '恢复窗口', '恢复大小', 'restore']),
  clickElement: /(?:点击|点一下|单击|按下|选择|切换到)\s*(.+)/,
};

// A command, not a sentence that merely contains a command word: short, and asking nothing.
export function isShortCommand(request: string): boolean {
  const t = request.trim();
  return [...t].length <= 24 && !/[?？吗呢]|怎么|如何|为什么|能不能|可不可以|是否|要不要/.test(t) && !/[，。；,;]/.test(t.replace(/[，,]\s*$/, ''));
}
// A close command: the closing word leads the request (after a polite opening or the window named).
const CLOSE_COMMAND = /^(?:请|帮我|麻烦|给我)?\s*(?:把)?\s*(?:这个|当前|该|选中的?)?\s*(?:窗口|应用|程序|软件|进程)?\s*(?:给我|帮我)?\s*(?:强制)?(?:关闭|退出|结束|关掉|杀掉|终止|停止|kill|close|exit|quit)/;

const CN_NUM: Record<string, number> = { 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9, 十: 10 };

// The reference a request is about.
export function chooseReference<T extends { index: number; name?: string; path?: string; contextData?: PickedElement | null }>(request: string, refs: readonly T[]): T | null {
  if (!refs.length) return null;
  const lower = request.toLowerCase();
  const byNumber = (n: number) => refs.find((r) => r.index === n) ?? refs[n - 1] ?? null;
  const m = /(?:引用|ref|#)\s*(\d{1,2})/i.exec(lower) ?? /第\s*(\d{1,2})\s*个\s*(?:文件|目标|引用|窗口|对象)/.exec(lower);
  if (m) {
    const hit = byNumber(Number(m[1]));
    if (hit) return hit;
  }
  const c = /(?:引用|第)\s*([一二两三四五六七八九十])/.exec(request);
  if (c) {
    const hit = byNumber(CN_NUM[c[1]]);
    if (hit) return hit;
  }
  if (refs.length >= 2 && /上一个|前一个|之前的|上次的/.test(request)) return refs[refs.length - 2];
  for (let i = refs.length - 1; i >= 0; i--) {
    const r = refs[i];
    const name = text(r.name);
    if ((name.length >= 2 && request.includes(name)) || (r.path && request.includes(r.path))) return r;
  }
  return refs[refs.length - 1];
}

const BAD_NAME = /[\\/:*?"<>|]|\.\./;
export const validName = (n: string | null | undefined): n is string => !!n && !!n.trim() && !BAD_NAME.test(n);

function newNameOf(request: string): string | null {
  const m = /(?:修改名称为|修改文件名为|命名为|重命名为|改名为|更名为|改成|叫做|叫|为|成|to)\s*["'“‘「『]?([^"'”’」』，。；;]+)/.exec(request);
  return m ? m[1].trim() : null;
}
function createdNameOf(request: string): string | null {
  const m = /(?:文件夹|目录|文件|文档|txt|md|json|csv)\s*(?:叫做|叫|名为|命名为|为)?\s*["'“‘「『]?([^"'”’」』，。；;\s]+)/i.exec(request);
  return m ? m[1].trim() : null;
}
function targetFolderOf(request: string): string | null {
  const m = /(?:到|至|to)\s*["“「]?((?:[a-z]:[\\/]|\/|~\/)[^"”」，。；;\s]*)/i.exec(request);
  return m ? m[1] : null;
}

export function patternOf(request: string): { pattern: string; label: string } | null {
  const l = request.toLowerCase();
  if (/word|docx|doc|文档/.test(l)) return { pattern: '*.doc*', label: 'Word 文档' };
  if (/excel|xlsx|xls|表格/.test(l)) return { pattern: '*.xls*', label: 'Excel 表格' };
  if (/pptx|ppt|演示|幻灯片/.test(l)) return { pattern: '*.ppt*', label: 'PowerPoint 文件' };
  if (/pdf/.test(l)) return { pattern: '*.pdf', label: 'PDF 文件' };
  return null;
}
export const patternLabel = (p: string) => (p === '*.doc*' ? 'Word 文档' : p === '*.xls*' ? 'Excel 表格' : p === '*.ppt*' ? 'PowerPoint 文件' : p === '*.pdf' ? 'PDF 文件' : '匹配 ' + p + ' 的项目');

const s = (skill: string, parameters: Record<string, unknown>, rationale = 'Kite 指针快捷操作'): PlanStep => stepOf(skill, parameters, rationale);
function plan(request: string, steps: PlanStep[], kind: 'direct' | 'click' | 'read' | 'kill', message?: string, refuseExisting?: string[]): PointerPlan {
  const p = planOf(steps, request) as PointerPlan;
  p.skipEnrichmentWait = kind === 'direct' || kind === 'read';
  p.skipAiSummary = kind === 'direct' || kind === 'click';
  if (message) p.directMessage = message;
  if (refuseExisting?.length) p.refuseExisting = refuseExisting;
  return p;
}

export function routeAction(request: string, refs: readonly PointerReference[]): PointerPlan | null {
  const ref = chooseReference(request, refs);
  if (!ref) return null;
  const req = request.trim();
  const l = req.toLowerCase();
  const d = (ref.contextData ?? {}) as PickedElement;
  const path = text(ref.path) || text(d.resolved_file_path);
  const folder = d.is_directory === true;
  const name = text(ref.name) || text(d.name) || text(d.window_title) || path || '未命名目标';
  const key = text(d.window_title) || text(d.name) || text(ref.name) || bareProcess(d.process_name);
  const regionPick = d.ocr_capture_requested === true;
  const windowLike = regionPick || d.control_type === 'Window' || (!path && !!(d.process_name || d.window_title || d.screenshot_path));
  const ocrImage = regionPick ? text(d.screenshot_path) : IMAGE.test(path) ? path : windowLike ? text(d.screenshot_path) : '';
  const command = isShortCommand(req);
  const summarising = /总结|分析|概括|解释|摘要|解读/.test(req);

  if (INTENT.copyPath.test(l) && path) return plan(req, [s('sys.clipboard_set', { type: 'text', content: path })], 'direct', '路径已复制到剪贴板。');
  if (INTENT.copyName.test(l)) return plan(req, [s('sys.clipboard_set', { type: 'text', content: name })], 'direct', '名称已复制到剪贴板。');
  if (INTENT.copy.test(l) && path) return plan(req, [s('sys.clipboard_set', { type: 'files', content: JSON.stringify([path]) })], 'direct', folder ? '文件夹已复制到剪贴板。' : '文件已复制到剪贴板。');

  if (path) {
    const parent = parentOf(path);
    if (!folder && INTENT.openLocation.test(l)) return plan(req, [s('app.open', { appName: parent })], 'direct', '已打开所在文件夹。');
    if (INTENT.info.test(l) && (command || /属性|详情|大小|多大|修改时间|创建时间/.test(l))) return plan(req, [s('fs.info', { path })], 'direct', '文件信息已读取。');
    if (command && INTENT.delete.test(l)) return plan(req, [s('fs.delete', { path })], 'direct', folder ? '文件夹已删除。' : '文件已删除。');
    if (command && INTENT.rename.test(l)) {
      let fresh = newNameOf(req);
      if (validName(fresh) && parent) {
        if (!folder && !extensionOf(fresh)) fresh += extensionOf(path);
        const destination = joinPath(parent, fresh);
        if (destination !== path) return plan(req, [s('fs.move', { source: path, destination })], 'direct', '已重命名为「' + fresh + '」。', [destination]);
      }
      return null;
    }
    const moving = INTENT.moveTo.test(l);
    if (command && (moving || INTENT.copyTo.test(l))) {
      const target = targetFolderOf(req);
      if (target) {
        const destination = joinPath(target, lastPart(path));
        return plan(req, [s(moving ? 'fs.move' : 'fs.copy', { source: path, destination })], 'direct', moving ? '已移动到指定目录。' : '已复制到指定目录。', [destination]);
      }
    }
    if (command && INTENT.decompress.test(l) && !folder) return plan(req, [s('fs.decompress', { archivePath: path })], 'direct', '解压已完成。');
    if (command && INTENT.compress.test(l)) return plan(req, [s('fs.compress', { sourcePath: path })], 'direct', '压缩已完成。');
    if (INTENT.reading.test(l) && ocrImage && !(folder && (INTENT.listDir.test(l) || INTENT.directoryCount.test(l)))) {
      const steps = [s('ocr.extract', { imagePath: ocrImage })];
      return INTENT.ocrText.test(l) && !summarising ? plan(req, steps, 'direct', '文字识别完成。') : plan(req, steps, 'read');
    }
    if (INTENT.reading.test(l) && !folder && !IMAGE.test(path) && !windowLike && !(INTENT.directoryCount.test(l) || INTENT.search.test(l))) return plan(req, [s('fs.read', { path })], 'read');
    if (command && INTENT.opening.test(l)) return plan(req, [s('app.open', { appName: path })], 'direct', '已打开选中的目标。');
    if (folder && (INTENT.listDir.test(l) || INTENT.directoryCount.test(l))) {
      const pat = patternOf(l);
      const count = INTENT.directoryCount.test(l);
      const params: Record<string, unknown> = { directory: path, queryMode: count ? 'count' : 'list' };
      if (pat) params.pattern = pat.pattern;
      params.queryLabel = pat ? pat.label : count ? '文件' : '内容';
      return plan(req, [s('fs.list_dir', params)], 'direct', '目录内容已读取。');
    }
    if (folder && INTENT.search.test(l)) {
      const pat = patternOf(l);
      const typed = /(?:搜索|查找|找一下|找出|寻找|find|search)\s*["“「]?([^"”」，。；;\s]+)/i.exec(req)?.[1];
      return plan(req, [s('fs.search', { directory: path, pattern: pat?.pattern ?? (typed ? '*' + typed + '*' : '*'), maxDepth: 3 })], 'direct', '搜索已完成。');
    }
    if (folder && command && INTENT.mkdir.test(l)) {
      const n = createdNameOf(req);
      if (validName(n)) return plan(req, [s('fs.mkdir', { path: joinPath(path, n) })], 'direct', '文件夹「' + n + '」已创建。', [joinPath(path, n)]);
    }
    if (folder && command && INTENT.createFile.test(l)) {
      let n = createdNameOf(req);
      if (validName(n)) {
        if (!extensionOf(n)) n += /md|markdown/.test(l) ? '.md' : /json/.test(l) ? '.json' : /csv/.test(l) ? '.csv' : '.txt';
        const target = joinPath(path, n);
        return plan(req, [s('fs.write', { path: target, content: '' })], 'direct', '文件「' + n + '」已创建。', [target]);
      }
    }
    return null;
  }

  if (!(d.control_type === 'Window' || d.process_name || d.screenshot_path)) return null;
  const focus = s('sys.window_focus_precise', { appTitle: key });
  const wait = s('sys.wait', { duration: 120 });
  if (command && INTENT.focus.test(l) && !INTENT.clickElement.test(req)) return plan(req, [focus], 'direct', '已切换到选中的窗口。');
  for (const [intent, action] of [[INTENT.minimize, 'minimize'], [INTENT.maximize, 'maximize'], [INTENT.restore, 'restore']] as const) {
    if (command && intent.test(l)) return plan(req, [s('sys.window_manage', { title: key, action })], 'direct', '窗口状态已更新。');
  }
  const click = command ? INTENT.clickElement.exec(req) : null;
  if (click) {
    const target = click[1]
      .trim()
      .replace(/^(?:一下|这个|该|当前|选中|目标)\s*/, '')
      .replace(/\s*(?:按钮|菜单项|菜单|控件|选项卡|tab|标签页)$/i, '')
      .replace(/^["“「]|["”」]$/g, '')
      .trim();
    if (target && !/^(?:它|这|那|这个|那个|此|窗口|应用|程序)$/.test(target) && [...target].length <= 80) {
      return plan(req, [s('sys.uia_invoke', { targetName: target, windowTitle: key })], 'click', '已尝试点击「' + target + '」。');
    }
  }
  if (INTENT.copy.test(l)) return plan(req, [focus, wait, s('input.shortcut', { keys: 'Ctrl+C' })], 'direct', '已执行复制操作。');
  if (INTENT.paste.test(l)) return plan(req, [focus, wait, s('input.type', { method: 'paste' })], 'direct', '已执行粘贴操作。');
  if (CLOSE_COMMAND.test(l) && command) {
    const proc = bareProcess(d.process_name) || key;
    if (INTENT.forceClosing.test(l)) return plan(req, [s('sys.kill_app', { name: proc })], 'kill');
    return plan(req, [focus, wait, s('input.shortcut', { keys: 'Alt+F4' })], 'direct', '已向窗口发送关闭请求。');
  }
  if (command && INTENT.capture.test(l)) return plan(req, [s('screen.capture', { targetApp: key || bareProcess(d.process_name), skipValidation: true, initialDelay: 200 })], 'direct', '截图已完成。');
  if (INTENT.reading.test(l) && d.screenshot_path) {
    const steps = [s('ocr.extract', { imagePath: text(d.screenshot_path) })];
    return INTENT.ocrText.test(l) && !summarising ? plan(req, steps, 'direct', '文字识别完成。') : plan(req, steps, 'read');
  }
  return null;
}

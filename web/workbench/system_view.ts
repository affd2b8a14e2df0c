// The system view's logic: the desktop steps of a node's output (or of its log text), their
// titles and the sentence each one reads as.
import { isPlainObject } from '../flow/record';
import type { SkillName, SkillTable } from '../skills/catalogue';
import type { DisplayRecord } from './stage';

export interface SystemStep {
  skill: string;
  status: string;
  params: Record<string, unknown>;
  error: string;
  summary: string;
  rationale: string;
}

const KEPT = /^(fs|sys|app|input|screen|ui)\./;

const TITLES: Record<string, string> = {
  'fs.copy': '复制文件', 'fs.move': '移动/重命名', 'fs.delete': '删除', 'fs.mkdir': '创建文件夹', 'fs.write': '写入文件', 'fs.read': '读取文件',
  'fs.search': '搜索文件', 'fs.list_dir': '列出目录', 'fs.info': '文件信息', 'fs.exists': '检查路径', 'fs.disk_usage': '磁盘空间', 'fs.compress': '压缩',
  'fs.decompress': '解压', 'fs.list_archive': '查看压缩包', 'fs.batch_delete': '批量删除', 'fs.batch_move': '批量移动', 'fs.batch_rename': '批量重命名',
  'sys.process_list': '进程列表', 'sys.kill_app': '终止进程', 'sys.window_manage': '窗口管理', 'sys.window_focus_precise': '聚焦窗口', 'sys.wait': '等待',
  'sys.show_modal': '系统弹窗', 'sys.notification': '系统通知', 'sys.uia_get_tree': '获取UI元素', 'sys.uia_invoke': '点击UI元素', 'sys.process_check': '检查进程',
  'sys.process_wait': '等待进程', 'sys.env_info': '系统环境', 'sys.get_system_stats': '系统资源', 'sys.clipboard_set': '写入剪贴板', 'sys.clipboard_get': '读取剪贴板',
  'sys.get_selected_files': '获取选中文件', 'sys.get_browser_url': '获取浏览器URL', 'app.open': '启动应用', 'input.mouse_click': '鼠标点击',
  'input.mouse_move': '鼠标移动', 'input.shortcut': '快捷键', 'screen.capture': '截屏', 'ui.find_text': '文字定位',
} satisfies SkillTable<string>;

export const stepTitle = (skill: string): string => TITLES[skill] ?? skill;

const str = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : String(v));

function summaryOf(result: unknown): string {
  if (typeof result === 'string') return result.length > 120 ? result.slice(0, 120) : result;
  if (isPlainObject(result)) {
    if (typeof result.data === 'string') return result.data.length > 120 ? result.data.slice(0, 120) : result.data;
    const d = isPlainObject(result.data) ? result.data : result;
    return str(d.message ?? d.raw ?? result.message ?? result.raw);
  }
  return '';
}

const STEP_LINE = /^\[STEP (\d+)\]\s*(✅|❌|⚠️)\s*([\w.]+)\s*(成功|失败|跳过)?\s*[:：-]?\s*(.*)$/;

// The kept steps of the output, or those written as "[STEP n] ✅ skill 成功 text" lines.
export function systemSteps(rec: DisplayRecord, output?: unknown): SystemStep[] {
  const list = Array.isArray(rec.steps) ? rec.steps : isPlainObject(output) && Array.isArray(output.steps) ? output.steps : isPlainObject(rec.outputData) && Array.isArray(rec.outputData.steps) ? rec.outputData.steps : null;
  if (list && list.length) {
    return list.filter(isPlainObject).flatMap((s) => {
      const skill = str(s.skill ?? s.skillId ?? s.id);
      if (!KEPT.test(skill)) return [];
      const params = isPlainObject(s.params) ? s.params : isPlainObject(s.parameters) ? s.parameters : isPlainObject(s.args) ? s.args : {};
      return [{ skill, status: str(s.status) || 'success', params, error: str(s.error), summary: summaryOf(s.result ?? s.data ?? s.output), rationale: str(s.rationale ?? s.reason) }];
    });
  }
  const content = typeof rec.content === 'string' ? rec.content : '';
  const out: SystemStep[] = [];
  for (const line of content.split('\n')) {
    const m = STEP_LINE.exec(line.trim());
    if (!m) continue;
    const [, , mark, skill, , rest] = m;
    const status = mark === '✅' ? 'success' : mark === '❌' ? 'failed' : 'skipped';
    out.push({ skill, status, params: {}, error: status === 'failed' ? rest : '', summary: status === 'success' ? rest : '', rationale: status === 'skipped' ? rest : '' });
  }
  return out;
}

// A long path as "..." and its last three parts, in the path's own separator.
export function shortPath(p: string): string {
  const sep = p.includes('\\') && !p.includes('/') ? '\\' : '/';
  const parts = p.split(/[\\/]+/).filter(Boolean);
  return p.length > 40 && parts.length > 3 ? '...' + sep + parts.slice(-3).join(sep) : p;
}

const p = (params: Record<string, unknown>, ...keys: string[]): string => {
  for (const k of keys) if (params[k] !== undefined && params[k] !== null && params[k] !== '') return str(params[k]);
  return '';
};

// The sentence a step reads as, built from its parameters.
export function stepDescription(step: SystemStep): string {
  const { skill, params } = step;
  const title = p(params, 'title', 'window_title', 'windowTitle') || '未知窗口';
  if (skill.startsWith('fs.')) {
    const src = p(params, 'source', 'src', 'from');
    const dst = p(params, 'destination', 'dest', 'target', 'to');
    if (src || dst) return [src && shortPath(src), dst && shortPath(dst)].filter(Boolean).join(' → ');
    const dir = p(params, 'directory', 'dir');
    const pattern = p(params, 'pattern', 'query', 'keyword');
    if (dir && pattern) return ` 在 ${shortPath(dir)} 中搜索 "${pattern}"`;
    const path = p(params, 'path', 'file', 'directory', 'dir');
    if (path) return shortPath(path);
  }
  switch (skill as SkillName) {
    case 'sys.kill_app':
      return '终止进程: ' + (p(params, 'name', 'process_name', 'app') || p(params, 'pid'));
    case 'sys.process_list':
      return '获取运行中的应用程序列表';
    case 'sys.process_check':
      return '检查进程状态: ' + p(params, 'name', 'process_name');
    case 'sys.process_wait':
      return '等待进程 ' + p(params, 'name', 'process_name') + ' ' + (p(params, 'condition') === 'exit' ? '退出' : '启动');
    case 'sys.window_manage': {
      const a = p(params, 'action');
      const word = ({ maximize: '最大化', minimize: '最小化', restore: '还原', focus: '聚焦' } as Record<string, string>)[a] ?? (a || '操作');
      return word + '窗口: ' + title;
    }
    case 'sys.window_focus_precise':
      return '精准聚焦窗口: ' + title;
    case 'sys.uia_get_tree':
      return '获取 ' + title + ' 的UI元素树';
    case 'sys.uia_invoke':
      return '点击控件: ' + (p(params, 'name', 'element_name') || p(params, 'id', 'automation_id', 'element_id')) + '（' + title + '）';
    case 'sys.clipboard_set': {
      const kind = p(params, 'type', 'kind');
      return '写入' + (({ text: '文本', image: '图片', file: '文件', files: '文件' } as Record<string, string>)[kind] ?? '内容') + '到剪贴板';
    }
    case 'sys.clipboard_get':
      return '读取剪贴板文本内容';
    case 'sys.get_selected_files':
      return '获取资源管理器中选中的文件';
    case 'sys.notification':
    case 'sys.show_modal':
      return (p(params, 'title') || '通知') + ' ' + p(params, 'message', 'body', 'content');
    case 'sys.env_info':
      return '获取系统环境信息（OS、用户、路径等）';
    case 'sys.get_system_stats':
      return '查询 CPU / 内存 / 磁盘使用情况';
    case 'fs.disk_usage': {
      const drive = p(params, 'drive');
      return '查询' + (drive ? ' ' + drive + ' 盘' : '所有磁盘') + '空间使用情况';
    }
    case 'sys.get_browser_url':
      return '读取浏览器地址栏: ' + title;
    case 'input.mouse_click':
      return '鼠标' + (p(params, 'button') === 'right' ? '右' : '左') + '键点击 (' + p(params, 'x') + ', ' + p(params, 'y') + ')';
    case 'input.mouse_move':
      return '移动鼠标到 (' + p(params, 'x') + ', ' + p(params, 'y') + ')';
    case 'input.shortcut': {
      const mods = Array.isArray(params.modifiers) ? params.modifiers.map(str).join('+') : p(params, 'modifiers');
      const key = p(params, 'key', 'keys');
      return '快捷键: ' + [mods, key].filter(Boolean).join('+');
    }
    case 'app.open':
      return '启动应用: ' + p(params, 'name', 'app', 'app_name', 'path');
    case 'screen.capture': {
      const t = p(params, 'title', 'window_title');
      return t ? '截取窗口: ' + t : '截取屏幕';
    }
    case 'ui.find_text':
      return '在屏幕中定位文字: "' + p(params, 'text', 'query') + '"';
    case 'sys.wait':
      return '等待 ' + p(params, 'ms', 'duration', 'milliseconds') + ' 毫秒';
  }
  return step.rationale || str(params.message) || skill;
}

export function stepStatusLabel(status: string): string {
  return status === 'success' ? '成功' : status === 'failed' ? '失败' : status;
}

// The prose shown above the steps.
export function systemText(content: string, hasSteps: boolean): string {
  if (hasSteps) {
    const before = content.split('⚠️ **系统执行日志')[0];
    return before.length > 20 ? before : '';
  }
  return content.includes('[STEP') || content.length < 50 ? '' : content;
}

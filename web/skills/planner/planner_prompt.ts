// The sections of the planner's system prompt: the skills it may use, the user's folders, and
// what the request is about (resources, a picked element with what was read of it ahead).
import type { SkillDefinition } from '../types';
import { SCRIPT_SUBTYPES } from './bound_scripts';
import type { PlannerResource } from './engine';
import type { UserFolderPaths } from './user_folders';

export const INTRO = '你是一个智能桌面自动化规划引擎。根据用户的请求，将其分解为技能调用序列。';
export const NO_SKILLS = '当前规划模式不开放内置技能列表；只能使用资源上下文中声明的 custom_script 步骤，或在无需执行时返回 []。';
export const NO_RESOURCES = '无特定资源可用。';

export function skillListText(skills: readonly SkillDefinition[]): string {
  if (!skills.length) return NO_SKILLS;
  const blocks = skills.map((s) => {
    const lines = ['- **' + s.name + '**: ' + s.description, '  参数: ' + JSON.stringify(s.parameters ?? {})];
    for (const e of s.examples ?? []) lines.push('    示例：用户说"' + e.userSays + '" → params: ' + JSON.stringify(e.params));
    return lines.join('\n');
  });
  return '你可以调用以下技能（共 ' + skills.length + ' 个）来完成用户请求：\n\n' + blocks.join('\n\n');
}

export function foldersBlock(f: UserFolderPaths | null): string {
  if (!f) return '';
  return ['**用户系统路径**:', '- 用户主目录: ' + f.home, '- 桌面: ' + f.desktop, '- 下载: ' + f.downloads, '- 文档: ' + f.documents, '（当用户提到"桌面"时，请使用上方的绝对路径）'].join('\n');
}

type Obj = Record<string, unknown>;
const meta = (r: PlannerResource): Obj => (r.metadata && typeof r.metadata === 'object' ? (r.metadata as Obj) : {});
const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : '');
const isUi = (r: PlannerResource) => r.type === 'ui_element';
const ARCHIVE = /\.(zip|rar|7z|tar|gz|tgz|tar\.gz|bz2)$/i;
// Processes of the desktop's file managers.
const FILE_MANAGERS = ['explorer.exe', 'nautilus', 'nemo', 'thunar', 'dolphin', 'caja', 'pcmanfm', 'pcmanfm-qt'];

function resourceLine(r: PlannerResource): string {
  const m = meta(r);
  const details: string[] = [];
  const path = text(r.path);
  if (path) details.push(path.startsWith('http') ? 'URL: ' + path : 'Path: ' + path);
  const variable = text(r.variable) || text(m.variable);
  if (variable) details.push('变量: ' + variable);
  if (isUi(r)) {
    if (text(m.process_name)) details.push('进程: ' + m.process_name);
    if (text(m.control_type)) details.push('控件: ' + m.control_type);
    if (text(m.window_title)) details.push('窗口: ' + m.window_title);
    const local = text(m.resolved_file_path);
    if (local) details.push(m.is_directory === true ? '本地文件夹路径: ' + local + ' [文件夹]' : '本地文件路径: ' + local);
    if (text(m.browser_url)) details.push('网页URL: ' + m.browser_url);
  }
  return '- [' + (r.type ?? '') + '] ' + (r.name ?? '') + (details.length ? ' (' + details.join(', ') + ')' : '');
}

function holdsCode(r: PlannerResource): boolean {
  const m = meta(r);
  return !!text(r.code_content) || !!text(m.code_content) || m.hasCodeContent === true;
}

function scriptSection(resources: readonly PlannerResource[]): string {
  const scripts = resources.filter((r) => (r.type === 'app' || SCRIPT_SUBTYPES.includes(String(meta(r).subType ?? ''))) && holdsCode(r));
  if (!scripts.length) return '';
  const ready: string[] = [];
  const held: string[] = [];
  for (const s of scripts) {
    const m = meta(s);
    const parent = resources.find((r) => r.type === 'skill' && m.belongToSkill !== undefined && (r.id === m.belongToSkill || r.name === m.belongToSkill));
    let line = '- 脚本名: ' + (s.name ?? '');
    if (parent) {
      line += '；所属 Skill: ' + (parent.name ?? '');
      const params = meta(parent).parameters;
      if (params !== undefined && params !== null) line += '；参数 schema: ' + JSON.stringify(params).slice(0, 500);
    }
    if (m.source === 'SKILL_IMPORT' && !(m.requiresReview === false && m.executionState === 'approved_after_review')) {
      held.push(line + '；状态: ' + (text(m.executionState) || 'requires_review') + '；原因: ' + (text(m.reviewReason) || '需要人工审核'));
    } else ready.push(line);
  }
  const out: string[] = [];
  if (ready.length) {
    out.push(
      '**可执行脚本 Skill（custom_script）**：\n' + ready.join('\n') +
        '\n需要执行这些脚本时，规划为步骤 {"skill": <脚本名>, "skillType": "custom_script", "parameters": {...}, "rationale": "执行已绑定 Skill 脚本"}。',
    );
  }
  if (held.length) out.push('**暂不可执行的脚本 Skill**：\n' + held.join('\n') + '\n不要为这些脚本规划任何步骤。');
  return out.join('\n\n');
}

function firstUi(resources: readonly PlannerResource[], key: string): Obj | null {
  const r = resources.find((x) => isUi(x) && meta(x)[key] !== undefined && meta(x)[key] !== null && meta(x)[key] !== '');
  return r ? meta(r) : null;
}

export function contextBlock(resources: readonly PlannerResource[]): string {
  if (!resources.length) return NO_RESOURCES;
  const parts = ['**当前上下文资源**（当用户提到"该应用"/"这个"/"它"时指的就是这些）:\n' + resources.map(resourceLine).join('\n')];
  const scripts = scriptSection(resources);
  if (scripts) parts.push(scripts);

  const page = firstUi(resources, 'text_content');
  const pageText = page ? String(page.text_content) : '';
  if (page) {
    parts.push(
      '**📄 页面文字内容（已通过界面文本接口直接获取，无需再抓取）**：\n```\n' + pageText + '\n```\n' +
        '- 用户要求分析、总结、描述或阅读这些内容时，直接返回 []，不要调用网页或屏幕类技能。\n' +
        '- 用户要求把这些内容复制或粘贴到别处时，先用 sys.clipboard_set 写入剪贴板（绝不使用 sys.clipboard_get），再打开目标应用并用 Ctrl+V 粘贴。',
    );
  }
  const cached = firstUi(resources, 'cached_file_content');
  if (cached) {
    parts.push(
      '**📦 文件内容已缓存（无需再次读取）**：\n文件路径: ' + String(cached.resolved_file_path ?? '') + '\n```\n' + String(cached.cached_file_content) + '\n```\n' +
        '- 粘贴到其他应用时，用 sys.clipboard_set 写入完整内容，不要再加 fs.read 步骤。\n' +
        '- 写入 Excel 时，把未改动的内容作为 doc.generate_excel 的 data：内容是 "|" 表格行时 format 为 "markdown"，逗号分隔时为 "csv"，JSON 数组时为 "json"。\n' +
        '- 用户只是要求分析时返回 []。\n- 绝不修改缓存的数据。',
    );
  }
  const browser = firstUi(resources, 'browser_url');
  if (browser) {
    const url = String(browser.browser_url);
    if (pageText.length >= 200) parts.push('备注：浏览器当前地址 ' + url + ' 仅作为 web.fetch_content 的备用来源；该技能无法携带页面的登录状态。');
    else {
      parts.push(
        '**🌐 浏览器当前页面 URL（高优先级）**：' + url + '\n' +
          '- 读取、总结或分析该页面时，使用 web.fetch_content 并传入这个地址，不要截图。\n' +
          '- 只有 web.fetch_content 失败时，才退回截图加 OCR 或 ai.screen_analyze。',
      );
    }
  }
  const local = firstUi(resources, 'resolved_file_path');
  const localPath = local ? String(local.resolved_file_path) : '';
  const folder = !!local && local.is_directory === true;
  const managerUi = !local ? resources.find((r) => isUi(r) && FILE_MANAGERS.includes(String(meta(r).process_name ?? '').toLowerCase())) : undefined;
  if (local) {
    if (folder) {
      parts.push(
        '**📁 当前选中的是一个本地文件夹**：' + localPath + '\n' +
          '- 列出内容用 fs.list_dir，分析用 fs.folder_summary，搜索用 fs.search；读取其中某个文件先 fs.list_dir 再 fs.read。\n' +
          '- 压缩用 fs.compress，解压用 fs.decompress；删除用 fs.delete（系统会请用户确认）；批量删除用 fs.batch_delete（sourceDir 与 pattern）。\n' +
          '- 整理用 fs.organize，批量移动用 fs.batch_move，重命名用 fs.move，批量重命名用 fs.batch_rename。\n' +
          '- 绝不对文件夹使用 fs.read；fs.folder_summary 和 fs.list_dir 都不要调用两次。',
      );
    } else if (ARCHIVE.test(localPath)) {
      parts.push('**⚠️ 当前选中的是压缩包文件**：' + localPath + '\n- 查看其中内容用 fs.list_archive，解压用 fs.decompress；绝不对压缩包使用 fs.read。');
    } else {
      parts.push('当前选中的是本地文件：' + localPath + '。读取时用 fs.read 并传入这个文件路径，而不是进程的路径。');
    }
  } else if (managerUi) {
    parts.push('**⚠️ 当前上下文是文件管理器**（窗口: ' + String(meta(managerUi).window_title ?? '') + '）\n- 查看或分析其中的文件用 fs.folder_summary 或 fs.list_dir，绝不使用 ai.screen_analyze。');
  }
  const shot = firstUi(resources, 'screenshot_path');
  if (shot && !folder && !managerUi) {
    const p = String(shot.screenshot_path);
    if (!page && !browser) parts.push('已预先截图（关键）：截图已提前获取完毕，绝对路径为 ' + p + '\n- 需要分析屏幕时直接调用 ai.screen_analyze，imagePath 传入该路径，不要再截图。');
    else parts.push('备用截图路径: ' + p);
  }
  const tree = firstUi(resources, 'uia_tree_summary');
  if (tree) {
    const count = tree.uia_tree_count ?? '?';
    parts.push('**窗口 UI 元素结构（已预获取）**：共 ' + String(count) + ' 个元素\n' + String(tree.uia_tree_summary) + '\n- 需要点击其中的元素时直接调用 sys.uia_invoke，无需再调用 sys.uia_get_tree。');
  }
  return parts.join('\n\n');
}

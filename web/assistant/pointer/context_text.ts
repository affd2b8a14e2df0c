// What the model is told about one picked element, or about every element the conversation refers to.
import { bareProcess, extensionOf, isRegionPick, regionOf, text, type PickedElement } from './element';

const RULE = '━'.repeat(42);
const POINTER = '"Kite指针"';
const ARCHIVES = ['.zip', '.rar', '.7z', '.tar', '.gz', '.tgz', '.bz2'];
const or = (s: unknown) => (text(s).trim() ? text(s) : '未知');

export function buildElementContextText(e: PickedElement, ref?: number): string {
  const lines: string[] = [];
  const name = text(e.name);
  if (ref !== undefined) lines.push(RULE, '📌 引用 #' + ref + '：' + (name.trim() ? name : '未命名对象'), RULE);
  else lines.push('用户正利用' + POINTER + '选中了界面中的一个元素。');

  lines.push('\n【基础信息】', '名称 (Name)：' + or(e.name), '控件类型 (ControlType)：' + or(e.control_type), '类名 (ClassName)：' + or(e.class_name));
  if (e.is_text_cursor) lines.push('鼠标光标：文本 I-beam（用户更可能是在指向文字或文字区域）');
  if (text(e.automation_id)) lines.push('自动化ID (AutomationId)：' + e.automation_id);

  const value = text(e.value);
  if (value) lines.push('\n【当前值】', '内容：' + (value.length > 500 ? value.slice(0, 500) + '...[已截断]' : value));
  if (text(e.toggle_state)) lines.push('选中状态：' + e.toggle_state);
  if (typeof e.is_enabled === 'boolean') lines.push('可交互：' + (e.is_enabled ? '是' : '否（已禁用）'));

  const title = text(e.window_title);
  if (text(e.process_name) || title || text(e.shortcut_path)) {
    lines.push('\n【所属应用】', '进程名：' + or(e.process_name));
    if (title && title !== name) lines.push('窗口标题：' + title);
    const key = title.trim() || name.trim();
    lines.push('⚡ 窗口定位标识（用于 windowTitle/appTitle 参数）：' + (key || bareProcess(e.process_name) + '（注意：该应用窗口标题为空，请使用进程名）'));
    lines.push(text(e.shortcut_path) ? '应用路径（快捷方式解析）：' + e.shortcut_path : '应用路径：' + or(e.process_path));
    if (text(e.framework_id)) lines.push('UI框架：' + e.framework_id);
  }

  const region = isRegionPick(e) ? regionOf(e) : null;
  if (isRegionPick(e)) {
    lines.push('\n【用户中键截图区域】');
    if (region) lines.push('区域坐标：x=' + region.x + ', y=' + region.y + ', width=' + region.width + ', height=' + region.height);
    lines.push('说明：用户通过 Kite 指针中键明确框选/点选了该区域，OCR 内容应优先视为本轮问题关注的主要文字来源。');
  }

  const path = text(e.resolved_file_path);
  if (path) {
    if (e.is_directory) {
      lines.push(
        '\n【📁 文件夹路径】',
        '该元素对应的本地文件夹绝对路径：' + path,
        '⚡ 这是一个文件夹（目录），不是文件。当用户要求操作此文件夹时：',
        '  - 查看/列出内容 → fs.list_dir（参数 directory）',
        '  - 分析/总结文件夹 → fs.folder_summary',
        '  - 搜索某类文件 → fs.search（参数 directory，pattern 如 "*.xxx"）',
        '  - 读取其中某个文件 → 先 fs.list_dir，再 fs.read',
        '  - 压缩 → fs.compress（参数 sourcePath）',
        '  - 磁盘空间 → fs.disk_usage（参数 drive）',
        '  - 不要对文件夹使用 fs.read',
      );
    } else if (ARCHIVES.includes(extensionOf(path))) {
      lines.push(
        '\n【📦 压缩包文件】',
        '该元素对应的本地压缩包绝对路径：' + path,
        '⚡ 这是一个压缩包文件，不能直接读取内容。当用户要求操作时：',
        '  - 查看压缩包内容 → fs.list_archive（参数 archivePath）',
        '  - 解压 → fs.decompress',
        '  - 不要对压缩包使用 fs.read；要读取其中文件，请先解压',
      );
    } else {
      lines.push('\n【文件路径】', '该元素对应的本地文件绝对路径：' + path, '当用户要求读取内容、打开、分析该文件时，请使用此路径。');
    }
  }

  const own = text(e.text_content);
  const url = text(e.browser_url);
  if (url) {
    lines.push('\n【浏览器当前页面】', 'URL：' + url);
    if (own.length >= 200) lines.push('说明：页面文字已通过 UIA TextPattern 直接提取（见下方文本内容）。该地址可能需要登录，web.fetch_content 无法携带登录状态，优先使用已提取的文字。');
    else lines.push('提示：用户要求阅读、总结或分析该页面时，请优先用 web.fetch_content 获取该 URL 的内容，而不是截图与 OCR；仅当获取失败时再退回 OCR。');
  }

  const kids = Array.isArray(e.children_summary) ? e.children_summary : [];
  if (kids.length) {
    lines.push('\n【内部元素概览】（共 ' + kids.length + ' 个直接子元素）');
    kids.slice(0, 10).forEach((c, i) => lines.push('  ' + (i + 1) + '. [' + or(c?.control_type) + '] ' + (text(c?.name).trim() ? c.name : '(无名称)')));
    if (kids.length > 10) lines.push('  ...还有 ' + (kids.length - 10) + ' 个');
  }

  const selected = text(e.selected_text);
  if (selected.trim() && !own.includes(selected)) lines.push('\n【用户真实选中的文字】', selected);
  if (own.trim()) lines.push(isRegionPick(e) ? '\n【补充：所属元素文本（UIA TextPattern 提取，仅供参考）】' : '\n【文本内容（UIA TextPattern 提取）】', own);

  const ocr = text(e.ocr_text);
  if (ocr.trim()) {
    if (isRegionPick(e)) lines.push('\n【用户中键截图区域 OCR 内容】', '⚡ 以下是用户刚刚框选/点选的截图区域中识别出的文字，请优先围绕这段内容回答。');
    else if (own.trim()) lines.push('\n【补充：窗口可见文字（OCR 识别，仅供参考）】');
    else lines.push('\n【窗口文字内容（OCR 识别）】', '当用户要求粘贴、复制或获取这些内容时，请用 sys.clipboard_set 把这段文字放到剪贴板，而不是用 sys.clipboard_get 读取剪贴板。');
    lines.push(ocr);
  }

  const summary = text(e.uia_tree_summary);
  if (summary.trim()) {
    lines.push(
      '\n【窗口 UI 元素结构（UIA 无障碍引擎）】',
      '共发现 ' + (typeof e.uia_tree_count === 'number' ? e.uia_tree_count : '?') + ' 个元素，按控件类型分组：',
      summary,
      '提示：以上元素可通过 sys.uia_invoke 直接后台点击，或通过 sys.uia_get_tree 获取完整树结构。',
    );
  }
  return lines.join('\n');
}

export interface IndexedReference {
  index: number;
  contextData: PickedElement;
}

export function buildReferencesContextText(refs: readonly IndexedReference[], current: PickedElement | null): string {
  if (!refs.length && !current) return '';
  if (refs.length <= 1) return current ? buildElementContextText(current) : buildElementContextText(refs[0].contextData);
  const out = [
    '用户正利用' + POINTER + '在本次对话中引用了 ' + refs.length + ' 个资源。',
    '用户说“这个文件”“刚才那个”等含糊的词时，指的是最新的（当前活跃）引用。',
    '如果用户明确提到某个文件名或引用编号，请操作对应的引用。',
    '',
  ];
  const parts = refs.map((r, i) =>
    i === refs.length - 1
      ? '\n🟢 【当前活跃引用 #' + r.index + '】\n' + buildElementContextText(current ?? r.contextData, r.index)
      : '\n⬜ 【历史引用 #' + r.index + '】\n' + buildElementContextText(r.contextData, r.index),
  );
  return out.join('\n') + parts.join('\n\n');
}

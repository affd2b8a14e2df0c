// The popup's greeting and title for a picked target. Names come from outside (window titles,
// file names): the greeting is Markdown rendered with HTML off, so they stay text.
import { bareProcess, extensionOf, isRegionPick, regionOf, text, type PickedElement } from './element';

const FRIENDLY: Record<string, string> = {
  chrome: 'Google Chrome', msedge: 'Microsoft Edge', code: 'Visual Studio Code', explorer: '文件资源管理器', notepad: '记事本', winword: 'Microsoft Word', excel: 'Microsoft Excel', powerpnt: 'Microsoft PowerPoint', wechat: '微信', wps: 'WPS Office',
};
const TITLE_BAR: Record<string, string> = {
  ...FRIENDLY, discord: 'Discord', slack: 'Slack', spotify: 'Spotify', taskmgr: '任务管理器', cmd: '命令提示符', powershell: 'PowerShell', calc: '计算器', notion: 'Notion', systemsettings: '系统设置', control: '控制面板', foxitpdfreader: '福昕阅读器', sumatrapdf: 'SumatraPDF', webbrowserpassview: '浏览器密码查看器',
};
const capitalised = (p: string) => p.replace(/[_-]/g, ' ').replace(/\b\w/g, (c) => c.toUpperCase()).trim();

export function friendlyAppName(process: unknown, titleBar = false): string {
  const p = bareProcess(process).trim().toLowerCase();
  if (!p) return '';
  return (titleBar ? TITLE_BAR : FRIENDLY)[p] ?? capitalised(p);
}

const FILE_NAME = /\.(txt|md|json|csv|docx?|xlsx?|pptx?|pdf|png|jpe?g|webp|bmp|gif|zip|rar|7z|exe|lnk)$/i;
const withoutExt = (n: string) => n.replace(/\.[^.]+$/, '');
const isAppElement = (e: PickedElement) => !e.resolved_file_path && !e.is_directory && !!(e.process_name || e.window_title) && e.control_type !== 'Window';
const pickOne = (list: string[], random: () => number) => list[Math.min(list.length - 1, Math.floor(random() * list.length))];
const quoteOf = (t: string) => {
  const c = t.replace(/\s+/g, ' ').trim();
  return '“' + ([...c].length > 72 ? [...c].slice(0, 72).join('') + '...' : c) + '”';
};

export function greetingFor(e: PickedElement, random: () => number = Math.random): string {
  const name = text(e.name).trim();
  const path = text(e.resolved_file_path);
  const app = friendlyAppName(e.process_name);
  const ext = extensionOf(path || name);
  if (!path && !e.is_directory && FILE_NAME.test(name)) return '我识别到你选中了桌面上的文件 **' + name + '**，想让我帮你打开、复制、重命名、删除或查看它的信息吗？';
  if (isRegionPick(e)) {
    const r = regionOf(e);
    return '我已经截取了 **' + (app || text(e.window_title) || '当前应用') + '** 中你用中键选择的这块区域' + (r ? '（区域 ' + r.width + '×' + r.height + '）' : '') + '，正在识别里面的文字。你可以直接问我总结、解释、翻译、复制或继续处理这块内容。';
  }
  const appName = app || text(e.window_title) || '当前应用';
  if (isAppElement(e) && text(e.selected_text).trim()) return '我识别到你选中了 **' + appName + '** 中的这段文字：' + quoteOf(text(e.selected_text)) + '你可以直接问我总结、解释、复制或继续处理它。';
  if (isAppElement(e) && e.is_text_cursor) return name ? '我识别到你指向了 **' + appName + '** 中的这段文字：' + quoteOf(name) + '你可以直接问我总结、解释、复制或继续处理它。' : '我识别到你指向了 **' + appName + '** 中的文字区域。你可以直接问我解释、总结、复制或继续处理这里的内容。';
  if (!name) return pickOne(['你好！有什么可以帮你的吗？✨', '嗨！需要我做什么吗？🚀', '你好呀！随时为你服务～👀'], random);
  if (path && !e.is_directory) {
    if (/^\.docx?$/.test(ext)) return pickOne(['哈喽！我是 Word 文档 **' + name + '**，你要对我做什么呀？📝', '你好呀~ 我是 **' + name + '**，要帮你总结一下这篇文档吗？👀'], random);
    if (/^\.(xlsx?|csv)$/.test(ext)) return pickOne(['滴滴！我是 Excel 表格 **' + name + '**，有什么数据需要我帮你处理吗？📊', '嘿！选中我是要分析数据吗？我是 **' + name + '**，随时待命！✨'], random);
    if (/^\.pptx?$/.test(ext)) return '哈喽！我是幻灯片 **' + name + '**，需要我帮你润色一下内容吗？🎯';
    if (ext === '.pdf') return '你好！我是 PDF 文件 **' + name + '**，要帮你快速提取里面的核心信息吗？📑';
    const bare = withoutExt(name);
    if (/^\.(exe|lnk|desktop|appimage)$/.test(ext)) return pickOne(['我是 **' + bare + '**，有什么可以为你效劳的呢？🚀', '你好呀！我是 **' + bare + '**，已经准备就绪，有什么任务交给我？👀', '叮咚~ **' + bare + '** 随时待命！需要我帮你做什么吗？✨'], random);
    return pickOne(['你好呀！我是文件 **' + bare + '**，有什么可以为你效劳的呢？📁', '嘿！你选中了文件 **' + bare + '**，想让我做点什么呀？🤔'], random);
  }
  if (e.is_directory) return pickOne(['哈喽！我是文件夹 **' + name + '**，要我帮你找找里面有什么宝贝吗？📂', '你好呀~ 我是装满东西的 **' + name + '**，想让我帮你整理文件吗？✨'], random);
  if (e.control_type === 'Window') {
    const w = app || name || text(e.window_title) || '当前窗口';
    return pickOne(['我是 **' + w + '**，有什么可以为你效劳的呢？🚀', '你好呀！我是 **' + w + '**，有什么任务交给我？👀', '我已经识别到 **' + w + '** 这个窗口，你想对它做什么呢？🫣'], random);
  }
  if (isAppElement(e)) {
    const what = name ? '「' + ([...name].length > 56 ? [...name].slice(0, 56).join('') : name) + '」' : '当前区域';
    return pickOne(['我识别到你选中了 **' + appName + '** 中的 ' + what + '，想让我帮你做什么？✨', '这里属于 **' + appName + '**。你可以直接说要点击、复制、分析，或者让我看看这部分内容。👀'], random);
  }
  if (e.icon && !path) return pickOne(['哈喽呀！你捕捉到了这张图片 **' + name + '**，要我帮你分析它吗？🖼️', '叮咚~ 图片 **' + name + '** 报到！需要我识别里面的内容吗？👀'], random);
  return pickOne(['哈喽呀！我是 **' + name + '**，有什么我可以帮你的吗？✨', '嘿！你选中了 **' + name + '** ，想让我做点什么呀？🤔', '叮咚~ **' + name + '** 报到！快给我下达指令吧~ 🚀'], random);
}

const SEARCH_PAGES = ['Google 搜索', '百度一下', 'Bing'];

export function titleFor(e: PickedElement | null): string {
  if (!e) return 'Kite Chat';
  const name = text(e.name).trim();
  const path = text(e.resolved_file_path);
  const app = friendlyAppName(e.process_name, true);
  if (!path && !e.is_directory && FILE_NAME.test(name)) return '文件 (' + name + ')';
  if (e.control_type === 'Window' && app) return app;
  if (path && !e.is_directory) {
    const ext = extensionOf(path);
    const bare = withoutExt(name || path.split(/[\\/]/).pop() || '');
    if (/^\.docx?$/.test(ext)) return 'Word文档 (' + bare + ')';
    if (/^\.(xlsx?|csv)$/.test(ext)) return 'Excel表格 (' + bare + ')';
    if (/^\.pptx?$/.test(ext)) return '幻灯片 (' + bare + ')';
    if (ext === '.pdf') return 'PDF (' + bare + ')';
    if (/^\.(exe|lnk|desktop|appimage)$/.test(ext)) return app || bare;
    return '文件 (' + bare + ')';
  }
  if (e.is_directory) return '文件夹 (' + name + ')';
  if (e.icon && !path && e.control_type === 'Image') return '图片 (' + name + ')';
  if (isAppElement(e)) return app || text(e.window_title) || 'Kite Chat';
  const title = text(e.window_title);
  const last = title.split(/ - | — | \| /).pop()?.trim() ?? '';
  if (last && [...last].length < 20 && !SEARCH_PAGES.includes(last)) return last;
  return name || capitalised(bareProcess(e.process_name)) || 'Kite Chat';
}

const TYPE_ICONS: [RegExp, string][] = [
  [/document|pdf/i, 'ph:file-pdf'], [/^file$/i, 'ph:file'], [/folder/i, 'ph:folder-open'], [/window/i, 'ph:app-window'], [/edit/i, 'ph:text-t'], [/button/i, 'ph:cursor-click'],
  [/hyperlink/i, 'ph:link'], [/list/i, 'ph:list-bullets'], [/table/i, 'ph:table'], [/menu/i, 'ph:list'], [/image/i, 'ph:image'],
];
export function headerIconFor(e: PickedElement | null): string {
  if (!e) return 'ph:browser';
  if (e.is_directory) return 'ph:folder-open';
  if (e.resolved_file_path) return 'ph:file';
  if (isAppElement(e)) return 'ph:app-window';
  const t = text(e.control_type);
  return TYPE_ICONS.find(([re]) => re.test(t))?.[1] ?? 'ph:browser';
}

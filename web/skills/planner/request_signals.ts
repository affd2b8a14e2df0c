// Whether a sentence asks for something done on this machine, for the planner's retry when the
// model answered in prose.
const SKILL_WORDS =
  '桌面 文件 文件夹 目录 打开 读取 查看 看看 看一下 搜索 查找 找一下 有没有 复制 粘贴 移动 删除 重命名 导出 保存 下载 压缩 解压 卸载 安装 进程 截图 屏幕 磁盘 空间 网页 浏览器 在运行 运行吗 运行了 运行没 是否运行 开了吗 开着吗 关了吗 启动了 在后台 抓取 提取 网站 URL 网址 搜索网络 搜一下 联网搜索'.split(' ');

const STRONG_PAIRS: [string[], string[]][] = [
  [['查看', '列出', '显示', '看看', '看一下', '获取'], ['进程', '运行的', '后台', '应用列表', '程序列表']],
  [['查看', '列出', '显示', '看看', '获取', '读取', '分析'], ['文件夹', '目录', '桌面上']],
  [['查看', '获取', '显示', '看看'], ['系统信息', '磁盘', '内存', 'CPU', '系统资源']],
  [['提取', '抓取', '获取', '读取', '搜索', '查一查'], ['网页', '网站', '内容', '新闻', '信息', '网络', '网址', '链接', 'URL', 'http']],
];
const STRONG_WORDS = ['在运行', '运行吗', '运行了', '是否运行', '开了吗', '开着吗', '启动了吗', '在后台'];

export function looksLikeSkillRequest(sentence: string): boolean {
  const s = String(sentence ?? '');
  return SKILL_WORDS.some((w) => s.includes(w));
}

export function looksLikeStrongSkillRequest(sentence: string): boolean {
  const s = String(sentence ?? '');
  if (STRONG_WORDS.some((w) => s.includes(w))) return true;
  return STRONG_PAIRS.some(([verbs, targets]) => verbs.some((v) => s.includes(v)) && targets.some((t) => s.includes(t)));
}

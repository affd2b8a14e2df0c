// Narrows the skills shown to the model to the kinds of work the sentence speaks of.
import type { SkillRegistry } from '../registry';
import { SkillCategory, type SkillDefinition, type SkillLog } from '../types';

const TAG = 'CategoryResolver';

const words = (s: string) => s.split(' ').filter(Boolean);

export const CATEGORY_KEYWORDS: Record<SkillCategory, string[]> = {
  system_control: words(
    '进程 窗口 最大化 最小化 关闭 终止 杀 kill 前台 聚焦 聚集 切换 激活 focus 等待 延迟 wait 弹窗 对话框 UIA UI树 无障碍 自动化 通知 notification 系统信息 环境 env process window 在运行 运行中 是否运行 有没有运行 正在运行 在不在 检查 查看 运行状态 后台 卸载 uninstall 删软件 清理 深度清理 deep_clean',
  ),
  file_operation: words(
    '文件 目录 文件夹 复制 移动 删除 重命名 搜索 读取 写入 创建 新建 快捷方式 copy move delete rename search read write file folder directory shortcut 列出 浏览 list ls dir 信息 info PowerShell 脚本 概况 统计 汇总 多少个 summary 树 tree 整理 归类 分类 归档 排序 排列 organize sort categorize 批量 全部移动 全部复制 一起 新建文件夹 mkdir batch 清理文件 收拾 打扫 前缀 后缀 序号 编号 加前缀 加后缀 批量重命名 batch_rename',
  ),
  file_parsing: words('PDF Word Excel PPT PPTX EPUB HTML 解析 提取 分析文件 读取文档 文档内容 parse extract .pdf .docx .xlsx .pptx .epub OCR 图片文字 识别'),
  screen_vision: words('截图 截屏 屏幕 screenshot capture OCR 文字识别 定位 坐标 UI 界面 元素 找到 find_text 调试 按钮 菜单 选项 图标 标签 链接 输入框 登录 注册 确认 取消 设置 搜索 提交 下一步 上一步 确定 保存'),
  input_simulation: words('输入 打字 键盘 鼠标 点击 双击 滚动 快捷键 按键 type click scroll key shortcut mouse 移动鼠标 拖拽'),
  web_fetch: words('网页 网站 抓取 爬 URL http https 网址 链接 web fetch 浏览器 上网'),
  ai_capability: words('AI 人工智能 分析 理解 图片分析 视觉 生成图片 generate 看看 识别 智能'),
  doc_generation: words(
    '生成文档 导出 报告 生成Word 生成PDF Markdown 生成报告 写文档 保存为 export generate 写入excel 写入表格 粘贴到excel 粘贴到表格 存到excel 存到表格 做成表格 生成excel 生成表格 转成excel 转成表格 转换为excel',
  ),
  resource: words('资源 导入 项目文件 resource import 资源列表 可用资源'),
  system_integration: words('剪贴板 粘贴 复制到剪贴板 clipboard 选中的文件 资源管理器 explorer'),
  app_launch: words('打开 启动 运行 open launch start 应用 app 程序 软件 卸载 uninstall'),
  utility: words('回显 echo 测试 调试 debug 路由 分析资源'),
};

const ALL = Object.keys(CATEGORY_KEYWORDS) as SkillCategory[];
const SHEETS = ['excel', 'xlsx', '表格', '课程表', '工作表', '电子表格'];

export class CategoryResolver {
  constructor(
    private readonly registry: SkillRegistry,
    private readonly log: SkillLog,
  ) {}

  resolve(sentence: string): SkillCategory[] {
    const text = String(sentence ?? '').toLowerCase();
    const found = new Set(ALL.filter((c) => CATEGORY_KEYWORDS[c].some((k) => text.includes(k.toLowerCase()))));
    if (!found.size) {
      this.log.debug(TAG, '无关键词命中，返回所有类别');
      return [...ALL];
    }
    // Looking at the screen goes with acting on it, and acting on it with the windows.
    if (found.has(SkillCategory.SCREEN_VISION)) found.add(SkillCategory.INPUT_SIMULATION);
    if (found.has(SkillCategory.INPUT_SIMULATION)) found.add(SkillCategory.SCREEN_VISION).add(SkillCategory.SYSTEM_CONTROL);
    if (found.has(SkillCategory.APP_LAUNCH)) found.add(SkillCategory.SYSTEM_CONTROL);
    if (found.has(SkillCategory.FILE_PARSING) && SHEETS.some((k) => text.includes(k))) found.add(SkillCategory.DOC_GENERATION);
    found.add(SkillCategory.UTILITY);
    const list = [...found];
    this.log.info(TAG, '筛选类别: ' + list.join(', ') + ' (共 ' + list.length + ' 个)');
    return list;
  }

  // Every skill the planner may choose now.
  offered(): SkillDefinition[] {
    return this.registry.getAll().filter((s) => s.offered?.() !== false);
  }

  filterSkills(categories: readonly SkillCategory[]): SkillDefinition[] {
    const set = new Set(categories);
    return this.offered().filter((s) => !s.category || set.has(s.category));
  }

  resolveAndFilter(sentence: string): SkillDefinition[] {
    return this.filterSkills(this.resolve(sentence));
  }
}

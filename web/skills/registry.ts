// The catalogue of skills of one page: registered once by initSkills, read by every caller.
import type { SkillPrefix } from './catalogue';
import type { SkillDefinition, SkillLog } from './types';

const TAG = 'SkillRegistry';

// Group headings of the summary, by the name's prefix.
export const GROUP_LABELS: Record<string, string> = {
  app: '应用启动',
  fs: '文件系统',
  screen: '屏幕与视觉',
  input: '输入模拟',
  sys: '系统控制',
  web: '网页操作',
  ai: 'AI 能力',
  doc: '文档生成',
  ocr: '文字识别',
  ui: '界面定位',
  data: '数据处理',
  script: '脚本执行',
  resource: '资源管理',
} satisfies { readonly [P in SkillPrefix]?: string };

export class SkillRegistry {
  private readonly skills = new Map<string, SkillDefinition>();
  private initialized = false;
  private summary: string | null = null;

  constructor(private readonly log: SkillLog) {}

  register(def: SkillDefinition): void {
    this.skills.set(def.name, def);
    this.summary = null;
    this.log.debug(TAG, '已注册技能: ' + def.name);
  }

  markInitialized(): void {
    this.initialized = true;
    this.rebuildSummary();
    this.log.info(TAG, '初始化完成，共注册 ' + this.skills.size + ' 个技能');
  }

  get isInitialized(): boolean {
    return this.initialized;
  }

  isEmpty(): boolean {
    return this.skills.size === 0;
  }

  get(name: string): SkillDefinition | undefined {
    if (!this.initialized && this.skills.size === 0) {
      this.log.warn(TAG, "查找技能 '" + name + "' 时 SkillRegistry 尚未初始化。请确保应用启动时已调用 initSkills()。");
    }
    return this.skills.get(name);
  }

  has(name: string): boolean {
    return this.skills.has(name);
  }

  getAll(): SkillDefinition[] {
    return [...this.skills.values()];
  }

  getChatSummary(): string {
    return this.summary ?? this.rebuildSummary();
  }

  invalidateSummaryCache(): void {
    this.summary = null;
  }

  private rebuildSummary(): string {
    const groups = new Map<string, string[]>();
    for (const s of this.skills.values()) {
      const dot = s.name.indexOf('.');
      const prefix = dot < 0 ? 'other' : s.name.slice(0, dot);
      let lines = groups.get(prefix);
      if (!lines) groups.set(prefix, (lines = []));
      lines.push('- ' + s.name + ': ' + s.description);
    }
    const text = [...groups].map(([prefix, lines]) => ['### ' + (GROUP_LABELS[prefix] ?? prefix), ...lines].join('\n')).join('\n\n');
    this.summary = text;
    this.log.debug(TAG, '技能摘要缓存已重建 (' + this.skills.size + ' 个技能, ' + text.length + ' 字符)');
    return text;
  }
}

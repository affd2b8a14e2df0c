// The side panel's home: the banners, articles and recommended apps from the account service's
// home configuration, or the built-in lists when it cannot be had.
export interface Banner {
  title: string;
  subtitle?: string;
  link?: string;
  image?: string;
  glow?: string;
}
export interface Article {
  title: string;
  summary?: string;
  link?: string;
  date?: string;
}
export interface TrendingApp {
  id: string;
  name: string;
  description?: string;
  icon?: string;
}
export interface HomeContent {
  banners: Banner[];
  articles: Article[];
  trendingApps: TrendingApp[];
}

export const BANNER_CAROUSEL_MS = 4500;
export const GLOWS = ['#A049FD', '#3B82F6', '#10B981'] as const;

export const FALLBACK_HOME: HomeContent = Object.freeze({
  banners: [
    { title: '用 AI 把重复的工作交给流程', subtitle: '新建一个工作流，几步就能跑起来', link: '#/import-flow' },
    { title: '执行计划与提醒', subtitle: '让工作流按时自动运行，不错过每一次', link: '#/notification' },
    { title: '本地模型，离线也能用', subtitle: '在运行环境配置中管理你的模型', link: '#/model-management' },
  ],
  articles: [
    { title: '五分钟上手：创建你的第一个工作流', summary: '从一个提示词开始，把日常任务变成可重复运行的流程。' },
    { title: '用指针选取屏幕元素', summary: '按 Alt+X 选取任意窗口中的元素，交给 AI 处理。' },
    { title: '快捷运行与交互弹窗', summary: '在列表中直接运行工作流，需要确认时会弹出交互窗口。' },
  ],
  trendingApps: [
    { id: 'daily-report', name: '日报助手', description: '汇总今天的工作，生成日报', icon: 'ph:file-text' },
    { id: 'web-digest', name: '网页摘要', description: '抓取网页并提炼要点', icon: 'ph:globe' },
    { id: 'data-clean', name: '表格清洗', description: '整理表格中的重复与空值', icon: 'ph:table' },
  ],
}) as HomeContent;

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : []);

// The answer's lists in our form; null when it is no success. A missing list keeps its fallback.
export function readHomeConfig(body: unknown): HomeContent | null {
  if (!body || typeof body !== 'object' || (body as { success?: unknown }).success !== true) return null;
  const data = (body as { data?: unknown }).data;
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  const banners = list(d.banners).map((b) => ({ title: text(b.title), subtitle: text(b.subtitle ?? b.description), link: text(b.link ?? b.url), image: text(b.image ?? b.imageUrl), glow: text(b.glow ?? b.glowColor) }));
  const articles = list(d.articles).map((a) => ({ title: text(a.title), summary: text(a.summary ?? a.description), link: text(a.link ?? a.url), date: text(a.date) }));
  const trendingApps = list(d.trendingApps).map((a) => ({ id: text(a.id), name: text(a.name ?? a.title), description: text(a.description), icon: text(a.icon) }));
  return {
    banners: Array.isArray(d.banners) ? banners : FALLBACK_HOME.banners,
    articles: Array.isArray(d.articles) ? articles : FALLBACK_HOME.articles,
    trendingApps: Array.isArray(d.trendingApps) ? trendingApps : FALLBACK_HOME.trendingApps,
  };
}

// A banner's glow: its own, else one of three by position.
export const glowOf = (b: Banner, i: number) => b.glow || GLOWS[i % GLOWS.length];

// Where a link goes: the system browser for "http…", else a view of the side panel ("#/settings").
export function linkTarget(link: string | undefined): { url: string } | { view: string } | null {
  if (!link) return null;
  if (link.startsWith('http')) return { url: link };
  const view = link.replace(/^#\/?/, '');
  return view ? { view } : null;
}

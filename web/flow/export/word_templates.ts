// The visual templates of Word documents.
export interface WordTemplate {
  id: string;
  primary: string;
  secondary: string;
  accent: string;
  background: string;
  cover: 'edu_standard' | 'biz_modern' | 'official_red' | 'tech_dark' | 'geometric' | 'typographic' | 'academic' | 'magazine';
  headingFont: string;
  headingBold: boolean;
  bodyFont: string;
  // In 240ths of a line; none: single spacing with a small gap.
  lineSpacing?: number;
  justified?: boolean;
  headingBorder: boolean;
  headingAccent: boolean;
  pageBorder: boolean;
  stripedTables: boolean;
  quoteBorder: boolean;
  header: boolean;
}

const base = { background: '#FFFFFF', headingBold: false, headingBorder: true, headingAccent: false, pageBorder: true, stripedTables: true, quoteBorder: true, header: true };

export const WORD_TEMPLATES: Record<string, WordTemplate> = {
  edu_v1: { ...base, id: 'edu_v1', primary: '#2563EB', secondary: '#DBEAFE', accent: '#3B82F6', cover: 'edu_standard', headingFont: 'Microsoft YaHei', bodyFont: 'SimSun' },
  biz_v1: { ...base, id: 'biz_v1', primary: '#0F172A', secondary: '#EAB308', accent: '#F59E0B', cover: 'biz_modern', headingFont: 'Microsoft YaHei', headingBold: true, bodyFont: 'Microsoft YaHei' },
  official_v1: { ...base, id: 'official_v1', primary: '#DC2626', secondary: '#FEE2E2', accent: '#EF4444', cover: 'official_red', headingFont: 'SimSun', headingBold: true, bodyFont: 'FangSong', lineSpacing: 360 },
  tech_v1: { ...base, id: 'tech_v1', primary: '#06B6D4', secondary: '#8B5CF6', accent: '#22D3EE', background: '#000000', cover: 'tech_dark', headingFont: 'Microsoft YaHei', bodyFont: 'Microsoft YaHei' },
  geometric_v1: { ...base, id: 'geometric_v1', primary: '#6366F1', secondary: '#F43F5E', accent: '#10B981', cover: 'geometric', headingFont: 'Microsoft YaHei', headingBold: true, bodyFont: 'Microsoft YaHei' },
  typographic_v1: { ...base, id: 'typographic_v1', primary: '#18181B', secondary: '#71717A', accent: '#A1A1AA', cover: 'typographic', headingFont: 'SimSun', headingBold: true, bodyFont: 'SimSun', lineSpacing: 400 },
  academic_v1: { ...base, id: 'academic_v1', primary: '#1E3A5F', secondary: '#E8EEF4', accent: '#2563EB', cover: 'academic', headingFont: 'SimHei', headingBold: true, bodyFont: 'SimSun', lineSpacing: 360, justified: true, headingBorder: false, pageBorder: false },
  magazine_v1: { ...base, id: 'magazine_v1', primary: '#BE185D', secondary: '#FDF2F8', accent: '#EC4899', cover: 'magazine', headingFont: 'Georgia', headingBold: true, bodyFont: 'Microsoft YaHei', lineSpacing: 380, headingAccent: true },
};

export const DEFAULT_WORD_TEMPLATE = 'edu_v1';

// The template of an id (unknown ids get the default), its primary colour replaced by a given one.
export function wordTemplate(id: string | undefined, themeColor?: string | null): WordTemplate {
  const t = WORD_TEMPLATES[id ?? ''] ?? WORD_TEMPLATES[DEFAULT_WORD_TEMPLATE];
  const color = normalColor(themeColor);
  return color ? { ...t, primary: color } : t;
}

// "#abc", "abc", "#aabbcc" as "#AABBCC"; anything else null.
export function normalColor(c: string | null | undefined): string | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(c ?? '').trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((x) => x + x).join('') : m[1];
  return '#' + h.toUpperCase();
}

export function rgb(hex: string): [number, number, number] {
  const h = (normalColor(hex) ?? '#000000').slice(1);
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

// A colour moved towards white by `amount` (0..1).
export function lighten(hex: string, amount: number): string {
  const c = rgb(hex).map((v) => Math.round(v + (255 - v) * amount));
  return '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
}

// Perceived brightness, 0..255.
export function brightness(hex: string): number {
  const [r, g, b] = rgb(hex);
  return (r * 299 + g * 587 + b * 114) / 1000;
}

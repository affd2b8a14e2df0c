// The visual themes of PDF documents (all A4).
import { normalColor } from './word_templates';

export interface PdfTheme {
  id: string;
  colors: { primary: string; secondary: string; text: string; muted: string };
  sizes: { title: number; h1: number; h2: number; h3: number; body: number; code: number };
  lineHeight: number;
  paragraphSpacing: number;
  margins: { top: number; bottom: number; left: number; right: number };
  cover: 'accent_bar' | 'centered' | 'color_block' | 'minimal' | 'side_accent';
  h1Underline: boolean;
  accentBar: boolean;
  stripedTables: boolean;
  quoteBorder: boolean;
  pageNumbers: boolean;
  brand: string;
}

const simple: PdfTheme = {
  id: 'simple',
  colors: { primary: '#1E3A5F', secondary: '#F0F4F8', text: '#1A1A2E', muted: '#6B7280' },
  sizes: { title: 28, h1: 22, h2: 18, h3: 14, body: 12, code: 10 },
  lineHeight: 1.6,
  paragraphSpacing: 13,
  margins: { top: 60, bottom: 50, left: 55, right: 55 },
  cover: 'accent_bar',
  h1Underline: true,
  accentBar: true,
  stripedTables: true,
  quoteBorder: true,
  pageNumbers: true,
  brand: 'Orbitane',
};

export const PDF_THEMES: Record<string, PdfTheme> = {
  simple,
  formal: {
    ...simple,
    id: 'formal',
    colors: { primary: '#18181B', secondary: '#F4F4F5', text: '#18181B', muted: '#71717A' },
    sizes: { title: 32, h1: 24, h2: 20, h3: 15, body: 12.5, code: 10.5 },
    lineHeight: 1.8,
    paragraphSpacing: 15,
    cover: 'centered',
    accentBar: false,
  },
  modern: {
    ...simple,
    id: 'modern',
    colors: { primary: '#3B82F6', secondary: '#EFF6FF', text: '#1E293B', muted: '#64748B' },
    sizes: { ...simple.sizes, title: 30 },
    cover: 'color_block',
    h1Underline: false,
  },
  elegant: {
    ...simple,
    id: 'elegant',
    colors: { primary: '#8B5E3C', secondary: '#FAF6F1', text: '#2D2A26', muted: '#8C8279' },
    sizes: { title: 30, h1: 23, h2: 19, h3: 15, body: 12.5, code: 10 },
    lineHeight: 1.85,
    paragraphSpacing: 15,
    margins: { top: 65, bottom: 55, left: 65, right: 65 },
    cover: 'minimal',
    accentBar: false,
  },
  creative: {
    ...simple,
    id: 'creative',
    colors: { primary: '#059669', secondary: '#ECFDF5', text: '#1B1B1B', muted: '#6B7280' },
    sizes: { ...simple.sizes, title: 30 },
    lineHeight: 1.65,
    cover: 'side_accent',
    h1Underline: false,
  },
};

// Word template ids that callers pass for PDFs too.
const FROM_WORD: Record<string, string> = { edu_v1: 'simple', business_strict_v1: 'formal', business_modern_v1: 'modern' };

export function pdfTheme(id: string | undefined, color?: string | null): PdfTheme {
  const key = id ?? 'simple';
  const t = PDF_THEMES[key] ?? PDF_THEMES[FROM_WORD[key] ?? 'simple'];
  const c = normalColor(color);
  return c ? { ...t, colors: { ...t.colors, primary: c } } : t;
}

// The four built-in frames of an interaction panel and the colour presets of the panels.
export interface FrameTemplate {
  id: string;
  name: string;
  description: string;
  tags: string[];
  source: 'preset';
  previewColor: string;
  icon: string;
  compactOptions: boolean;
  defaultWidth: string;
  transitionMs: number;
}

export const FRAME_TEMPLATES: readonly FrameTemplate[] = [
  { id: 'preset:minimal', name: '极简', description: '纯白大字体无装饰', tags: ['clean', 'white', 'business'], source: 'preset', previewColor: '#ffffff', icon: 'ph:square', compactOptions: false, defaultWidth: '520px', transitionMs: 300 },
  { id: 'preset:aurora', name: '极光', description: '旋转渐变极光 + 深色底', tags: ['dynamic', 'gradient', 'ai'], source: 'preset', previewColor: '#34d399', icon: 'ph:sparkle', compactOptions: false, defaultWidth: '520px', transitionMs: 400 },
  { id: 'preset:acrylic', name: '亚克力', description: '现代亚克力风格', tags: ['modern', 'light', 'desktop'], source: 'preset', previewColor: '#0078d4', icon: 'ph:app-window', compactOptions: false, defaultWidth: '520px', transitionMs: 300 },
  { id: 'preset:geek', name: '极客', description: '复古终端黑客风格', tags: ['retro', 'terminal', 'hacker'], source: 'preset', previewColor: '#00ff41', icon: 'ph:terminal-window', compactOptions: true, defaultWidth: '580px', transitionMs: 200 },
];

/** The template of an id; an unknown id is the minimal one. */
export function frameTemplate(id: string | null | undefined): FrameTemplate {
  return FRAME_TEMPLATES.find((t) => t.id === id) ?? FRAME_TEMPLATES[0];
}

const ICON_COLORS: Record<string, string> = {
  info: '99, 102, 241',
  indigo: '99, 102, 241',
  success: '16, 185, 129',
  emerald: '16, 185, 129',
  warning: '245, 158, 11',
  amber: '245, 158, 11',
  danger: '239, 68, 68',
  rose: '244, 63, 94',
  cyan: '6, 182, 212',
};

/** An icon colour preset as an RGB triple; unknown names are "info". */
export function iconColor(name: unknown): string {
  return ICON_COLORS[String(name)] ?? ICON_COLORS.info;
}

export interface ThemeColor {
  main: string;
  light: string;
  shadow: string;
}

const THEME_COLORS: Record<string, ThemeColor> = {
  indigo: { main: '99, 102, 241', light: '129, 140, 248', shadow: '99, 102, 241' },
  emerald: { main: '16, 185, 129', light: '52, 211, 153', shadow: '16, 185, 129' },
  amber: { main: '245, 158, 11', light: '251, 191, 36', shadow: '245, 158, 11' },
  rose: { main: '244, 63, 94', light: '251, 113, 133', shadow: '244, 63, 94' },
  cyan: { main: '6, 182, 212', light: '34, 211, 238', shadow: '6, 182, 212' },
};

export function themeColor(name: unknown): ThemeColor {
  return THEME_COLORS[String(name)] ?? THEME_COLORS.indigo;
}

/** Frame width by interaction type. */
export function frameWidth(type: string): string {
  return ({ display: '520px', judgment: '420px', selection: '560px', form: '640px', data: '580px', chat: '580px' } as Record<string, string>)[type] ?? '520px';
}

/** What a panel shows when its request came without configuration. */
export function fallbackConfig(type: string): Record<string, unknown> {
  switch (type) {
    case 'judgment':
      return { configType: 'judgment', question: '请确认', confirmText: '确认', cancelText: '取消' };
    case 'selection':
      return { configType: 'selection', mode: 'single', options: [] };
    case 'form':
      return { configType: 'form', fields: [], submitText: '提交' };
    case 'data':
      return { configType: 'data', dataType: 'text', placeholder: '请输入数据' };
    case 'chat':
      return { configType: 'chat', systemPrompt: '', welcomeMessage: '', ragEnabled: false };
    default:
      return { configType: 'display', content: '（无内容）', icon: 'ph:info', iconColor: 'info' };
  }
}

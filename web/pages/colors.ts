// Colours of icon tiles: the palette that gives every flow a stable colour, and the tile style.

export const PALETTE = ['#3772FF', '#7C3AED', '#F43F5E', '#FF6B35', '#EAB308', '#16A34A', '#0EA5E9', '#6366F1'] as const;

export const DEFAULT_RGB = { r: 99, g: 102, b: 241 } as const; // "#6366F1"

export function getTrulyRandomColor(): string {
  return PALETTE[Math.floor(Math.random() * PALETTE.length)];
}

// The same text gives the same colour in every window and every session.
export function getRandomColor(seed = 'default'): string {
  let hash = 0;
  for (let i = 0; i < seed.length; i++) hash = (seed.charCodeAt(i) + ((hash << 5) - hash)) | 0;
  return PALETTE[Math.abs(hash) % PALETTE.length];
}

// The channels of a six-digit hex colour, with or without "#"; null for anything else.
export function hexRgb(color: string): { r: number; g: number; b: number } | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return { r: n >> 16, g: (n >> 8) & 0xff, b: n & 0xff };
}

export function getIconColorStyle(name: string, color?: string): { backgroundColor: string; iconColor: string } {
  const chosen = color || getRandomColor(name);
  const rgb = hexRgb(chosen);
  if (!rgb) return { backgroundColor: 'rgba(99, 102, 241, 0.05)', iconColor: '#6366F1' };
  const hex = chosen.trim();
  return { backgroundColor: `rgba(${rgb.r}, ${rgb.g}, ${rgb.b}, 0.05)`, iconColor: hex.startsWith('#') ? hex : `#${hex}` };
}

// A picture (an address or a file name), as opposed to an icon name.
export function isImageIcon(value: string | null | undefined): boolean {
  if (!value) return false;
  const v = value.toLowerCase();
  return v.startsWith('http') || v.startsWith('data:') || /\.(png|jpg|jpeg|svg|ico|webp)$/.test(v);
}

// An icon name drawn as a picture (a flow's icon as an image): a 120 x 120 tile with the icon's
// filled drawing in the given colour. The drawings come from the bundled icon set; a few are built
// in, the others are the set's own modules; nothing is fetched from elsewhere.
import { createApp, h } from 'vue';
import { BUILTIN_FILLS } from 'virtual:orbitane-icons/fills';
import { DEFAULT_RGB, hexRgb } from '../colors';
import { Logger } from '../runtime/logger';
import { hasIcon, loadIconNames } from './Icon';
import { normaliseIconPictureName, pascal } from './icon_names';
import { loadIconModule } from 'virtual:orbitane-icons';

export { normaliseIconPictureName };

interface Drawing {
  viewBox: string;
  inner: string;
}

// The set's fill drawing of a component, rendered off-screen from its module.
async function setDrawing(component: string): Promise<Drawing> {
  const icon = await loadIconModule(component);
  const host = document.createElement('div');
  const app = createApp({ render: () => h(icon, { weight: 'fill' }) });
  try {
    app.mount(host);
    const svg = host.querySelector('svg');
    if (!svg) throw new Error('no drawing');
    return { viewBox: svg.getAttribute('viewBox') || '0 0 256 256', inner: svg.innerHTML.replace(/<!--[^>]*-->/g, '') };
  } finally {
    app.unmount();
  }
}

async function drawingOf(name: string): Promise<Drawing> {
  const builtin = BUILTIN_FILLS[name];
  if (builtin) return builtin;
  if (/^[a-z0-9]+(-[a-z0-9]+)*$/.test(name)) {
    const component = `Ph${pascal(name)}`;
    if (!hasIcon(component)) await loadIconNames();
    if (hasIcon(component)) {
      try {
        return await setDrawing(component);
      } catch (e) {
        Logger.warn('IconPicture', `图标绘制失败: ${component}`, e);
      }
    }
  }
  return BUILTIN_FILLS.cube;
}

function base64Utf8(text: string): string {
  let bin = '';
  for (const b of new TextEncoder().encode(text)) bin += String.fromCharCode(b);
  return btoa(bin);
}

// The tile as a data URL ("data:image/svg+xml;base64,...").
export async function renderIconToDataUrl(iconName: string, color?: string): Promise<string> {
  const { r, g, b } = hexRgb(color ?? '') ?? DEFAULT_RGB;
  const d = await drawingOf(normaliseIconPictureName(iconName));
  const [, , w = 256] = d.viewBox.split(/[\s,]+/).map(Number);
  const scale = 64 / (Number.isFinite(w) && w > 0 ? w : 256);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120" viewBox="0 0 120 120">` +
    `<rect width="120" height="120" rx="16" ry="16" fill="rgba(${r}, ${g}, ${b}, 0.05)"/>` +
    `<g transform="translate(28, 28) scale(${scale})" fill="rgb(${r}, ${g}, ${b})">${d.inner}</g></svg>`;
  return `data:image/svg+xml;base64,${base64Utf8(svg)}`;
}

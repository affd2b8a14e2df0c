// Where the pointer popup opens beside a picked element, in logical pixels.
import type { Monitor } from './host';

export const POPUP_WIDTH = 300;
export const POPUP_HEIGHT = 400;
const GAP = 12;
// The popup's bottom edge is kept this far inside the monitor (it grows with its content).
const KEPT_HEIGHT = 200;

export interface ScreenRect {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export interface PopupPlace {
  monitors: readonly Monitor[];
  current: Monitor | null;
  // The logical size of the whole screen.
  screen: { width: number; height: number };
}

interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}

function beside(el: ScreenRect, area: Area): { x: number; y: number } {
  let x = el.right + GAP;
  let y = el.top;
  if (x + POPUP_WIDTH > area.x + area.width) {
    x = el.left - POPUP_WIDTH - GAP;
    if (x < area.x) {
      x = Math.max(area.x, area.x + (area.width - POPUP_WIDTH) / 2);
      y = el.bottom + GAP;
    }
  }
  if (y + KEPT_HEIGHT > area.y + area.height) y = Math.max(area.y, area.y + area.height - KEPT_HEIGHT - GAP);
  return { x, y };
}

function contains(m: Monitor, x: number, y: number): boolean {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height;
}

function finite(...values: unknown[]): boolean {
  return values.every((v) => typeof v === 'number' && Number.isFinite(v));
}

// `bounds`: the element's `bounding_rectangle` [x, y, width, height] in physical pixels;
// `rect`: a logical rectangle on the whole screen, used when there are no bounds.
export function kitePopupPosition(bounds: unknown, rect: Partial<ScreenRect> | null | undefined, place: PopupPlace): { x: number; y: number } {
  if (Array.isArray(bounds) && bounds.length >= 4 && finite(...bounds.slice(0, 4))) {
    const [bx, by, bw, bh] = bounds as number[];
    const monitor = place.monitors.find((m) => contains(m, bx + bw / 2, by + bh / 2)) ?? place.current;
    if (monitor) {
      const s = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
      const area = {
        x: monitor.position.x / s,
        y: monitor.position.y / s,
        width: monitor.size.width / s,
        height: monitor.size.height / s,
      };
      return beside({ left: bx / s, top: by / s, right: (bx + bw) / s, bottom: (by + bh) / s }, area);
    }
  }
  if (rect && finite(rect.left, rect.right, rect.top, rect.bottom)) {
    return beside(rect as ScreenRect, { x: 0, y: 0, ...place.screen });
  }
  return { x: (place.screen.width - POPUP_WIDTH) / 2, y: (place.screen.height - POPUP_HEIGHT) / 2 };
}

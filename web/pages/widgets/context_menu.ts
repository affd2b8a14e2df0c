// Where a context menu opens so that it stays on the page.

export interface ContextMenuOption {
  label: string;
  icon?: string;
  action: () => void;
}

export interface MenuPosition {
  x: number;
  y: number;
}

export const MENU_WIDTH = 160;
const ROW = 36;
const PADDING = 12;
const MARGIN = 8;

// A menu of `count` options asked at `at` on a page of the given size.
export function placeContextMenu(at: MenuPosition, count: number, pageWidth: number, pageHeight: number): MenuPosition {
  const height = count * ROW + PADDING;
  let { x, y } = at;
  if (x + MENU_WIDTH > pageWidth) x = pageWidth - MENU_WIDTH - MARGIN;
  if (y + height > pageHeight) y = pageHeight - height - MARGIN;
  return { x: Math.max(MARGIN, x), y: Math.max(MARGIN, y) };
}

// The resource preview's list: an item and the list it belongs to (or a list of it alone), and
// the step to the next or previous item, wrapping round.
export interface PreviewItem {
  type: string;
  url: string;
  thumbnail?: string;
  name: string;
  metadata?: Record<string, unknown>;
}

export function previewList(item: PreviewItem, list?: readonly PreviewItem[] | null): { items: PreviewItem[]; index: number } {
  const items = list && list.length ? [...list] : [item];
  const at = items.indexOf(item);
  const index = at >= 0 ? at : Math.max(0, items.findIndex((i) => i.url === item.url && i.name === item.name));
  return { items, index };
}

export const stepPreview = (index: number, length: number, by: 1 | -1): number => (length ? (index + by + length) % length : 0);

// The editing of one list of the panel (fields, options, rules): entries added at the end and
// opened, removed, moved, patched, with the open entry following its item.
import { ref, type ComputedRef } from 'vue';
import { move, type Item } from './document';

export function useItemList(items: ComputedRef<Item[]>, write: (list: Item[]) => void, make: (list: readonly Item[]) => Item) {
  const open = ref<number | null>(null);
  const patch = (i: number, p: Item) => write(items.value.map((x, j) => (j === i ? { ...x, ...p } : x)));
  function add() {
    write([...items.value, make(items.value)]);
    open.value = items.value.length - 1;
  }
  function remove(i: number) {
    write(items.value.filter((_, j) => j !== i));
    if (open.value === i) open.value = null;
    else if (open.value !== null && open.value > i) open.value--;
  }
  function shift(i: number, by: -1 | 1) {
    const to = i + by;
    if (to < 0 || to >= items.value.length) return;
    write(move(items.value, i, by));
    if (open.value === i) open.value = to;
    else if (open.value === to) open.value = i;
  }
  const toggle = (i: number) => (open.value = open.value === i ? null : i);
  return { open, patch, add, remove, shift, toggle };
}

// One call after a quiet time: each call restarts the wait, `flush` runs a waiting call now and
// `cancel` drops it. The delay is read at each call, so a setting or a test may change it.
export interface Debounced<A extends unknown[]> {
  call(...args: A): void;
  cancel(): void;
  flush(): void;
  pending(): boolean;
}

export function debounce<A extends unknown[]>(run: (...args: A) => void, delay: number | (() => number)): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last: A | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    last = null;
  };
  const fire = () => {
    const args = last;
    cancel();
    if (args) run(...args);
  };
  return {
    call: (...args: A) => {
      if (timer !== null) clearTimeout(timer);
      last = args;
      timer = setTimeout(fire, typeof delay === 'function' ? delay() : delay);
    },
    cancel,
    flush: fire,
    pending: () => timer !== null,
  };
}

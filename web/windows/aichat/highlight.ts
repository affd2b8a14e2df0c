// Code blocks of rendered answers, coloured by highlight.js loaded with the first block that needs
// it. The highlighter escapes the code it is given, so its markup needs no further sanitising.
type Hljs = typeof import('highlight.js').default;
let loading: Promise<Hljs> | null = null;

const load = () => (loading ??= Promise.all([import('highlight.js/lib/common'), import('highlight.js/styles/github.css')]).then(([m]) => m.default as Hljs));

export function highlightWithin(root: HTMLElement): void {
  const blocks = [...root.querySelectorAll<HTMLElement>('pre code:not([data-hl])')];
  if (!blocks.length) return;
  for (const b of blocks) b.dataset.hl = '1';
  void load().then((hljs) => {
    for (const b of blocks) {
      if (!b.isConnected) continue;
      const lang = /language-([\w+-]+)/.exec(b.className)?.[1];
      const code = b.textContent ?? '';
      // A huge block stays plain: colouring it would hold the page.
      if (code.length > 20_000) continue;
      const out = lang && hljs.getLanguage(lang) ? hljs.highlight(code, { language: lang, ignoreIllegals: true }) : hljs.highlightAuto(code);
      b.innerHTML = out.value;
      b.classList.add('hljs');
    }
  });
}

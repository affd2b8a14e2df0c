// Markdown that grows while it is shown (a model's answer as it streams), rendered in pieces: the
// top-level blocks that are over render once and stay as they are; each new text renders only the
// block still open (the last one). A block is over once a later block has begun on a complete
// line: what is written after it can no longer change it. Every piece goes through the one
// renderer and sanitiser of safe_html, so a finished answer shows as renderMarkdown shows it,
// save for links that name a reference defined further down (a closed block keeps its markup).
import { markdownBlockStarts, renderMarkdownWith, VIEW_LIMITS } from './safe_html';

export interface MarkdownPieces {
  // The rendered blocks that are over, oldest first: once listed, a piece never changes.
  closed: readonly string[];
  // The rendered open block.
  open: string;
}

export class MarkdownStream {
  private text = '';
  // Where the open block begins in `text`.
  private from = 0;
  private closed: string[] = [];
  // The reference definitions read so far, shared by every piece.
  private env: Record<string, unknown> = {};
  private whole = false;

  /** The pieces of `text`. A text that does not continue the last one starts over; a text past
   * the view's limit renders whole (and bounded) as one open piece. */
  update(text: string): MarkdownPieces {
    // The renderer reads every line end as "\n"; so do the offsets here.
    let t = String(text ?? '');
    if (t.includes('\r')) t = t.replace(/\r\n?/g, '\n');
    if (!t.startsWith(this.text) || this.whole) this.reset();
    this.text = t;
    if (t.length > VIEW_LIMITS.maxChars) {
      this.whole = true;
      this.closed = [];
      return { closed: this.closed, open: renderMarkdownWith(t, {}) };
    }
    // Only complete lines decide where blocks begin: a half-written line may still turn out to
    // continue the block before it ("#" then "#tag").
    const end = t.lastIndexOf('\n') + 1;
    if (end > this.from) {
      const starts = markdownBlockStarts(t.slice(this.from, end), this.env);
      const last = starts.length > 1 ? starts[starts.length - 1] : 0;
      if (last > 0) {
        const offset = this.from + lineOffset(t.slice(this.from, end), last);
        this.closed = [...this.closed, renderMarkdownWith(t.slice(this.from, offset), this.env)];
        this.from = offset;
      }
    }
    // The open block may end in half a reference definition: what it defines is not kept.
    const refs = this.env.references as Record<string, unknown> | undefined;
    return { closed: this.closed, open: renderMarkdownWith(t.slice(this.from), { ...this.env, references: { ...refs } }) };
  }

  reset(): void {
    this.text = '';
    this.from = 0;
    this.closed = [];
    this.env = {};
    this.whole = false;
  }
}

// The index in `text` where line `line` (from 0) begins.
function lineOffset(text: string, line: number): number {
  let at = 0;
  for (let k = 0; k < line; k++) {
    const nl = text.indexOf('\n', at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return at;
}

// The reader of a streamed chat answer: server-sent event lines decoded as UTF-8 (invalid bytes
// become U+FFFD), "data: " lines passed on, "[DONE]" ends it. A line is looked for only in the
// bytes that just came, so one huge event costs its length once, not once per piece.
import { Logger } from '../../pages/runtime/logger';

const TAG = 'OpenAIAdapter';

export class SseLines {
  private decoder = new TextDecoder('utf-8');
  private parts: string[] = [];
  done = false;
  // Data lines seen, "[DONE]" included.
  events = 0;

  constructor(private readonly onData: (data: string) => void) {}

  // Feeds a piece of the body; false once "[DONE]" came.
  push(bytes: Uint8Array): boolean {
    if (this.done) return false;
    this.take(this.decoder.decode(bytes, { stream: true }));
    return !this.done;
  }

  // The end of the body: what remains is read once.
  finish(): void {
    if (this.done) return;
    this.take(this.decoder.decode());
    if (this.parts.length) {
      const rest = this.parts.join('');
      this.parts = [];
      this.line(rest);
    }
  }

  private take(text: string): void {
    let from = 0;
    for (let nl = text.indexOf('\n'); nl >= 0 && !this.done; nl = text.indexOf('\n', from)) {
      const piece = text.slice(from, nl);
      from = nl + 1;
      const line = this.parts.length ? this.parts.join('') + piece : piece;
      this.parts = [];
      this.line(line);
    }
    if (!this.done && from < text.length) this.parts.push(text.slice(from));
  }

  private line(raw: string): void {
    const line = raw.trim();
    if (!line.startsWith('data: ') && line !== 'data:[DONE]') return;
    const data = line.startsWith('data: ') ? line.slice(6).trim() : '[DONE]';
    this.events++;
    if (data === '[DONE]') {
      this.done = true;
      return;
    }
    this.onData(data);
  }
}

// The text delta of one event, or '' (an unparsable event is skipped with a warning).
export function deltaOf(data: string): string {
  try {
    const v = JSON.parse(data) as { choices?: { delta?: { content?: unknown } }[] };
    const c = v?.choices?.[0]?.delta?.content;
    return typeof c === 'string' ? c : '';
  } catch {
    Logger.warn(TAG, '跳过无法解析的流式数据:', data.length > 200 ? data.slice(0, 200) + '…' : data);
    return '';
  }
}

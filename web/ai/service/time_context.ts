// The current time and zone put in front of what a model reads.
import { localISO, timeZoneInfo } from '../../pages/runtime/time';

export const TIME_MARKER = '<!-- TIME_CONTEXT -->';

export interface ChatMessage {
  role: string;
  content: unknown;
}

function zone(now: Date): string {
  const z = timeZoneInfo(now);
  return `${z.name} (${z.label})`;
}

export function timeContextLine(now = new Date()): string {
  return `[环境上下文] 当前时间: ${localISO(now)}, 时区: ${zone(now)}`;
}

export function timeContextBlock(now = new Date()): string {
  return `\n${TIME_MARKER}\n${timeContextLine(now)}\n${TIME_MARKER}\n`;
}

const MARKED = new RegExp(`\\n?${TIME_MARKER}\\n[\\s\\S]*?\\n${TIME_MARKER}\\n?`, 'g');

// The first system message gets the block in front, earlier blocks removed; without one, a system
// message holding the block comes first.
export function injectTimeContext<M extends ChatMessage>(messages: readonly M[], now = new Date()): M[] {
  const out = messages.map((m) => ({ ...m }));
  const block = timeContextBlock(now);
  const i = out.findIndex((m) => m.role === 'system');
  if (i >= 0) {
    const text = typeof out[i].content === 'string' ? (out[i].content as string) : String(out[i].content ?? '');
    out[i].content = block + text.replace(MARKED, '').trim();
  } else {
    out.unshift({ role: 'system', content: block.trim() } as M);
  }
  return out;
}

export function injectTimeContextToPrompt(prompt: string, now = new Date()): string {
  return `[当前时间: ${localISO(now)}, 时区: ${zone(now)}]\n${prompt}`;
}

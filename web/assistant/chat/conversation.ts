// The assistant's send pipeline over its chat store: a question and its answer are queued in that
// order, the answer streams into the shown message and is written once when it ends (or is
// stopped); regenerating keeps the earlier answers as versions of the same message.
import type { AiChatStore, ChatMessage } from './chat_store';
import { DRAFT_ID } from './chat_store';

export const ATTACHMENT_CHARS = 30_000;
// A text attachment is read no further than this: four bytes per character at most.
export const ATTACHMENT_BYTES = ATTACHMENT_CHARS * 4;
// A document that must be read whole to be decoded (a PDF) is refused past this size.
export const DOCUMENT_BYTES = 50 * 1024 * 1024;
const TITLE_CHARS = 24;

export interface Attachment {
  name: string;
  text: string;
  truncated: boolean;
}

export interface AttachmentSource {
  name: string;
  size: number;
  // The first `end` bytes.
  bytes(end: number): Promise<Uint8Array>;
}

/** The text of an attached file, cut at ATTACHMENT_CHARS; a PDF goes through `pdfText`. */
export async function readAttachment(file: AttachmentSource, pdfText: (bytes: Uint8Array) => Promise<string>): Promise<Attachment> {
  let text: string;
  let truncated = false;
  if (/\.pdf$/i.test(file.name)) {
    if (file.size > DOCUMENT_BYTES) throw new Error(`文件过大：${file.name}`);
    text = await pdfText(await file.bytes(file.size));
  } else {
    const bytes = await file.bytes(Math.min(file.size, ATTACHMENT_BYTES));
    truncated = file.size > bytes.length;
    // A character cut in half at the cap decodes as U+FFFD; drop it.
    text = new TextDecoder('utf-8').decode(bytes).replace(/\uFFFD+$/, truncated ? '' : '\uFFFD');
    if (text.includes('\u0000')) throw new Error(`不是文本文件：${file.name}`);
  }
  if (text.length > ATTACHMENT_CHARS) {
    text = text.slice(0, ATTACHMENT_CHARS);
    truncated = true;
  }
  return { name: file.name, text, truncated };
}

export type Turn = { role: 'user' | 'assistant' | 'system'; content: string };
export type Stream = (messages: Turn[], onChunk: (text: string) => void, signal: AbortSignal) => Promise<void>;

interface Versions {
  versions: string[];
  currentVersion: number;
}

const versionsOf = (m: ChatMessage): Versions => {
  const v = m.metadata.versions;
  const list = Array.isArray(v) ? v.map(String) : [m.content];
  const at = Number(m.metadata.currentVersion);
  return { versions: list, currentVersion: Number.isInteger(at) && at >= 0 && at < list.length ? at : list.length - 1 };
};

// What the model reads of a question: its text after the attached files.
export function questionText(m: ChatMessage): string {
  const files = Array.isArray(m.metadata.attachments) ? (m.metadata.attachments as Attachment[]) : [];
  const parts = files.map((f) => `附件《${f.name}》${f.truncated ? `（仅前 ${ATTACHMENT_CHARS} 字）` : ''}：\n${f.text}`);
  return [...parts, m.content].join('\n\n');
}

export class AssistantConversation {
  // The answer being streamed, and its stop.
  streaming: { chatId: string; messageId: string; abort: AbortController } | null = null;
  error = '';

  constructor(private readonly deps: { store: AiChatStore; stream: Stream; uuid(): string; system?: string }) {}

  get busy(): boolean {
    return this.streaming !== null;
  }

  async send(text: string, attachments: Attachment[] = []): Promise<void> {
    const content = text.trim();
    if ((!content && !attachments.length) || this.busy) return;
    const s = this.deps.store;
    let chatId = s.activeArtifactId;
    if (!chatId || chatId === DRAFT_ID || !s.artifacts.some((a) => a.id === chatId)) {
      chatId = this.deps.uuid();
      const title = (content || attachments[0].name).replace(/\s+/g, ' ').slice(0, TITLE_CHARS);
      s.addArtifact({ id: chatId, type: 'chat', title, summary: '', content: { messages: [] }, metadata: {} });
    }
    s.persistMessage(chatId, { role: 'user', content, metadata: attachments.length ? { attachments } : {} });
    const answer = s.persistMessage(chatId, { role: 'assistant', content: '', metadata: {} });
    if (answer) await this.answer(chatId, answer);
  }

  // A new answer to the question before `messageId`, kept as its next version.
  async regenerate(chatId: string, messageId: string): Promise<void> {
    const m = this.message(chatId, messageId);
    if (!m || m.role !== 'assistant' || this.busy) return;
    const v = versionsOf(m);
    m.metadata = { ...m.metadata, versions: [...v.versions, ''], currentVersion: v.versions.length };
    m.content = '';
    await this.answer(chatId, m);
  }

  showVersion(chatId: string, messageId: string, at: number): void {
    const m = this.message(chatId, messageId);
    if (!m || this.streaming?.messageId === messageId) return;
    const v = versionsOf(m);
    if (at < 0 || at >= v.versions.length) return;
    this.deps.store.updateMessage(chatId, messageId, { content: v.versions[at], metadata: { ...m.metadata, versions: v.versions, currentVersion: at } });
  }

  stop(): void {
    this.streaming?.abort.abort();
  }

  private message(chatId: string, id: string): ChatMessage | undefined {
    return this.deps.store.artifacts.find((a) => a.id === chatId)?.content.messages?.find((m) => m.id === id);
  }

  private async answer(chatId: string, m: ChatMessage): Promise<void> {
    const list = this.deps.store.artifacts.find((a) => a.id === chatId)?.content.messages ?? [];
    const before = list.slice(0, list.indexOf(m)).filter((x) => x.role !== 'system' && !x.metadata.error);
    const turns: Turn[] = [
      ...(this.deps.system ? [{ role: 'system' as const, content: this.deps.system }] : []),
      ...before.map((x) => ({ role: x.role, content: x.role === 'user' ? questionText(x) : x.content })),
    ];
    const abort = new AbortController();
    this.streaming = { chatId, messageId: m.id, abort };
    this.error = '';
    m.isStreaming = true;
    m.isAborted = false;
    let text = '';
    let failed = '';
    try {
      await this.deps.stream(turns, (chunk) => {
        if (abort.signal.aborted) return;
        text += chunk;
        m.content = text;
      }, abort.signal);
    } catch (e) {
      if (!abort.signal.aborted) failed = e instanceof Error ? e.message : String(e);
    }
    m.isStreaming = false;
    m.isAborted = abort.signal.aborted;
    this.streaming = null;
    this.error = failed;
    const v = versionsOf(m);
    const versions = [...v.versions];
    versions[v.currentVersion] = text;
    const metadata: Record<string, unknown> = { ...m.metadata, versions, currentVersion: v.currentVersion };
    delete metadata.error;
    if (abort.signal.aborted) metadata.stopped = true;
    else delete metadata.stopped;
    if (failed && !text) metadata.error = failed;
    this.deps.store.updateMessage(chatId, m.id, { content: text, metadata });
  }
}

// A chat as one Markdown document, for the document exporters.
export function chatMarkdown(title: string, messages: readonly ChatMessage[]): string {
  const out = [`# ${title}`];
  for (const m of messages) {
    if (m.role === 'system') continue;
    const files = Array.isArray(m.metadata.attachments) ? (m.metadata.attachments as Attachment[]).map((f) => f.name) : [];
    out.push(m.role === 'user' ? '## 用户' : '## 助手');
    if (files.length) out.push(`附件：${files.join('、')}`);
    out.push(m.content || (m.metadata.error ? `（出错：${String(m.metadata.error)}）` : '（无内容）'));
  }
  return out.join('\n\n') + '\n';
}

// The assistant's send pipeline over the real chat store and repository on SQLite in memory: the
// question and its streamed answer stored in order and read back in that order by a fresh store, a
// stopped answer kept with what had arrived, regenerated answers kept as versions, and attached
// files cut at 30,000 characters after reading no more than the byte cap.
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { defineAiChatStore } from '../../../web/assistant/chat/chat_store';
import { AssistantConversation, ATTACHMENT_BYTES, ATTACHMENT_CHARS, chatMarkdown, readAttachment, type Stream, type Turn } from '../../../web/assistant/chat/conversation';
import { AiChatService } from '../../../web/storage/chat/ai_chat_service';
import { memoryDatabase } from './support/sqljs';

const quiet = { info() {}, warn() {}, error() {} };

async function world() {
  const user = await memoryDatabase();
  const session = await memoryDatabase({ migrate: false });
  const repo = new AiChatService({ invoke: async (_c, a = {}) => `/data/chats/${a.sessionId}/session.db`, getDB: async () => user, resetDB: async () => {}, open: async () => session, userDataPath: () => '/data', log: quiet });
  const storage = new Map<string, string>();
  const make = () => {
    setActivePinia(createPinia());
    let id = 0;
    return defineAiChatStore({
      repo,
      dbStatus: () => 'connected',
      knowledge: { ensureInitialized: async () => {}, ingestText: async () => 0, ingestFile: async () => 1, deleteProjectIndices: async () => {} },
      invoke: async () => null,
      userDataPath: () => '/data',
      storage: () => ({ getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v), removeItem: (k: string) => void storage.delete(k) }) as Storage,
      fileType: () => 'txt',
      log: quiet,
      uuid: () => 'op-' + ++id,
    })();
  };
  return { make };
}

// A provider that answers with the chunks given, one turn of the event loop apart; `hold` keeps
// the stream open after them until it is aborted.
function provider(answers: string[][], hold = false) {
  const seen: Turn[][] = [];
  const stream: Stream = async (messages, onChunk, signal) => {
    seen.push(messages);
    for (const c of answers.shift() ?? []) {
      await new Promise((r) => setTimeout(r, 0));
      if (signal.aborted) throw new Error('aborted');
      onChunk(c);
    }
    if (hold) await new Promise((_, no) => signal.addEventListener('abort', () => no(new Error('aborted'))));
  };
  return { stream, seen };
}

describe('the assistant conversation', () => {
  it('stores the question before its streamed answer, keeps regenerated answers as versions, and reads them back in order', async () => {
    const w = await world();
    const s = w.make();
    await s.init();
    const p = provider([['你', '好！'], ['第二', '个回答']]);
    const talk = new AssistantConversation({ store: s, stream: p.stream, uuid: () => 'chat-1' });
    await talk.send('  打个招呼  ');
    const chat = s.artifacts.find((a) => a.id === 'chat-1')!;
    expect(chat.title).toBe('打个招呼');
    expect(chat.content.messages!.map((m) => [m.role, m.content])).toEqual([['user', '打个招呼'], ['assistant', '你好！']]);
    const answer = chat.content.messages![1];
    await talk.regenerate('chat-1', answer.id);
    expect(p.seen[1]).toEqual([{ role: 'user', content: '打个招呼' }]);
    expect(answer.content).toBe('第二个回答');
    talk.showVersion('chat-1', answer.id, 0);
    expect([answer.content, answer.metadata.currentVersion, answer.metadata.versions]).toEqual(['你好！', 0, ['你好！', '第二个回答']]);
    await s.flushWrites();

    const again = w.make();
    await again.init();
    again.selectArtifact('chat-1');
    await expect.poll(() => again.artifacts[0]?.content.messages?.length).toBe(2);
    const back = again.artifacts[0].content.messages!;
    expect(back.map((m) => [m.role, m.content])).toEqual([['user', '打个招呼'], ['assistant', '你好！']]);
    expect(back[1].metadata.versions).toEqual(['你好！', '第二个回答']);
    expect(chatMarkdown('打个招呼', back)).toBe('# 打个招呼\n\n## 用户\n\n打个招呼\n\n## 助手\n\n你好！\n');
  });

  it('keeps what had arrived of a stopped answer, and a failed one with its error out of the next question', async () => {
    const w = await world();
    const s = w.make();
    await s.init();
    const p = provider([['一半'], []], true);
    const talk = new AssistantConversation({ store: s, stream: p.stream, uuid: () => 'chat-2' });
    const sent = talk.send('写长文');
    await expect.poll(() => s.artifacts[0]?.content.messages?.[1]?.content).toBe('一半');
    expect(talk.busy).toBe(true);
    talk.stop();
    await sent;
    const a = s.artifacts[0].content.messages![1];
    expect([talk.busy, a.content, a.metadata.stopped, a.isStreaming]).toEqual([false, '一半', true, false]);

    const failing = new AssistantConversation({ store: s, stream: async () => { throw new Error('401 无效的密钥'); }, uuid: () => 'x' });
    await failing.send('再来');
    const m = s.artifacts[0].content.messages!;
    expect([failing.error, m[3].metadata.error]).toEqual(['401 无效的密钥', '401 无效的密钥']);
    const q = provider([['好']]);
    await new AssistantConversation({ store: s, stream: q.stream, uuid: () => 'x' }).send('第三问');
    // The failed answer is not sent back to the model; the stopped one is.
    expect(q.seen[0].map((t) => t.content)).toEqual(['写长文', '一半', '再来', '第三问']);
  });

  it('cuts an attached file at 30,000 characters, reading no more than the byte cap', async () => {
    const read: number[] = [];
    const source = (name: string, data: Uint8Array) => ({ name, size: data.length, bytes: async (end: number) => (read.push(end), data.subarray(0, end)) });
    const cases: [string, string, number, boolean][] = [
      ['40k ASCII', 'a'.repeat(40_000), ATTACHMENT_CHARS, true],
      ['short', '周报：一切顺利', 7, false],
      // Three bytes a character: the cap falls inside one; the half character is dropped.
      ['CJK past the cap', 'a' + '汉'.repeat(50_000), ATTACHMENT_CHARS, true],
    ];
    for (const [label, text, chars, truncated] of cases) {
      const a = await readAttachment(source('f.txt', new TextEncoder().encode(text)), async () => '');
      expect([label, a.text.length, a.truncated, a.text.includes('\uFFFD')], label).toEqual([label, chars, truncated, false]);
    }
    expect(Math.max(...read)).toBeLessThanOrEqual(ATTACHMENT_BYTES);
    const pdf = await readAttachment(source('a.PDF', new Uint8Array(10)), async () => 'x'.repeat(31_000));
    expect([pdf.text.length, pdf.truncated]).toEqual([ATTACHMENT_CHARS, true]);
    await expect(readAttachment(source('b.bin', new Uint8Array([1, 0, 2])), async () => '')).rejects.toThrow('不是文本文件');
  });
});

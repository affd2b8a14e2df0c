// The e-book reader page of generated mini-apps: the book's chapters from the knowledge project,
// each chapter's blocks as cards with an AI explanation, the chapter's questions, a chat about the
// chapter, themes, type size and line spacing, and image preview. It runs in the mini-app's page
// with the SDK script before it; every text from the book or a model reaches the page as text.
import type { BookChapter, ChapterBlock, ChatMessage, OrbitaneApp as SdkApp, OrbitaneAppConfig } from '../sdk/orbitane_app';

interface ReaderGlobal {
  __OB_APP_MANIFEST__?: unknown;
  __OB_CHAT_CONFIG__?: unknown;
  __OB_DEBUG__?: unknown;
  OrbitaneApp?: new (c: OrbitaneAppConfig) => SdkApp;
}

const PREFS_KEY = 'ob-epub-reader-prefs';
const THEMES = ['light', 'sepia', 'dark'];
const FONT_SIZES = [14, 15, 16, 17, 18, 20, 22, 24];
const LINE_HEIGHTS = [1.6, 1.8, 2.0, 2.2];
// The chapter text a chat or a question list is grounded on, at most.
const CONTEXT_CHARS = 6000;

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function parseJson(s: string): unknown {
  try {
    return JSON.parse(s);
  } catch {
    return null; // not JSON, or nested deeper than the parser goes
  }
}

// The manifest: the page global, else the page's data block, else nothing (the page keeps its
// "加载中..." texts until the book's own title arrives).
function manifestOf(g: ReaderGlobal, doc: Document): Obj {
  if (isObject(g.__OB_APP_MANIFEST__)) return g.__OB_APP_MANIFEST__;
  const block = doc.getElementById('ob-app-data');
  const data = block ? parseJson(block.textContent ?? '') : null;
  return isObject(data) ? data : {};
}

export interface ReaderConfig extends OrbitaneAppConfig {
  appId: string;
  ragEnabled: boolean;
}

export function readerConfig(g: ReaderGlobal, manifest: Obj): ReaderConfig {
  const c = isObject(g.__OB_CHAT_CONFIG__) ? g.__OB_CHAT_CONFIG__ : {};
  const pick = (k: string) => text(c[k]) || text(manifest[k]) || undefined;
  return {
    appId: pick('appId') ?? 'epub-reader',
    kbProjectId: pick('kbProjectId'),
    ragEnabled: c.ragEnabled !== false,
    ragBase: pick('ragBase'),
    apiKey: text(c.apiKey) || undefined,
    debug: !!g.__OB_DEBUG__,
  };
}

// A block's picture, when its stored metadata names one.
function imageOf(block: ChapterBlock): { src: string; alt: string } | null {
  const meta = block.metadata ? parseJson(block.metadata) : null;
  if (!isObject(meta)) return null;
  const src = text(meta.imageSrc) || text(meta.image_src);
  if (!src) return null;
  return { src, alt: text(meta.imageAlt) || text(meta.image_alt) };
}

function chapterText(blocks: ChapterBlock[]): string {
  let out = '';
  for (const b of blocks) {
    if (out.length >= CONTEXT_CHARS) break;
    out += b.text + '\n';
  }
  return out.slice(0, CONTEXT_CHARS);
}

export function startReader(win: Window & ReaderGlobal): void {
  const doc = win.document;
  const $ = <T extends HTMLElement>(id: string) => doc.getElementById(id) as T;
  const log = (...a: unknown[]) => {
    if (win.__OB_DEBUG__) console.log('[EpubReader]', ...a);
  };
  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, cls = '', content?: string) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  };

  const manifest = manifestOf(win, doc);
  const config = readerConfig(win, manifest);
  const Sdk = win.OrbitaneApp;
  const title = text(manifest.appName) || text(manifest.title);
  if (title) {
    $('book-title').textContent = title;
    doc.title = title;
  }

  // Preferences: theme, type size and line spacing, kept for the next opening.
  const prefs = { theme: 'light', font: 17, line: 1.8 };
  const stored = parseJson(win.localStorage?.getItem(PREFS_KEY) ?? '');
  if (isObject(stored)) {
    if (THEMES.includes(text(stored.theme))) prefs.theme = text(stored.theme);
    if (FONT_SIZES.includes(stored.font as number)) prefs.font = stored.font as number;
    if (LINE_HEIGHTS.includes(stored.line as number)) prefs.line = stored.line as number;
  }
  const applyPrefs = () => {
    for (const t of THEMES) doc.body.classList.toggle('theme-' + t, prefs.theme === t);
    doc.documentElement.style.setProperty('--font-size', prefs.font + 'px');
    doc.documentElement.style.setProperty('--line-height', String(prefs.line));
    doc.querySelectorAll<HTMLButtonElement>('[data-theme]').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.theme === prefs.theme)));
    try {
      win.localStorage?.setItem(PREFS_KEY, JSON.stringify(prefs));
    } catch {
      // storage full or refused: the choice holds for this page
    }
  };
  doc.querySelectorAll<HTMLButtonElement>('[data-theme]').forEach((b) =>
    b.addEventListener('click', () => {
      prefs.theme = b.dataset.theme ?? 'light';
      applyPrefs();
    }),
  );
  const step = (list: number[], now: number, by: number) => list[Math.min(list.length - 1, Math.max(0, list.indexOf(now) + by))];
  $('font-smaller').addEventListener('click', () => ((prefs.font = step(FONT_SIZES, prefs.font, -1)), applyPrefs()));
  $('font-larger').addEventListener('click', () => ((prefs.font = step(FONT_SIZES, prefs.font, 1)), applyPrefs()));
  $('line-height').addEventListener('click', () => ((prefs.line = LINE_HEIGHTS[(LINE_HEIGHTS.indexOf(prefs.line) + 1) % LINE_HEIGHTS.length]), applyPrefs()));
  applyPrefs();

  // Image preview.
  const preview = $('preview');
  const previewImg = preview.querySelector('img')!;
  preview.addEventListener('click', () => preview.classList.remove('open'));
  win.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') preview.classList.remove('open');
  });

  const blocksBox = $('blocks');
  const status = (message: string, error = false) => {
    blocksBox.replaceChildren(el('div', error ? 'status error' : 'status', message));
  };
  if (!Sdk) {
    status('未找到 Orbitane SDK，无法加载书籍内容', true);
    $('toc').replaceChildren(el('div', 'empty', '目录不可用'));
    return;
  }
  const app = new Sdk(config);
  log('配置', { ...config, apiKey: config.apiKey ? '***' : '' });

  // Streams a model answer into `box` as text; resolves when it ends.
  const stream = (messages: ChatMessage[], box: HTMLElement) =>
    new Promise<void>((resolve) => {
      box.textContent = '';
      let any = false;
      void app.streamChatMessage(
        messages,
        (piece) => {
          any = true;
          box.append(piece);
        },
        () => {
          if (!any) box.textContent = '（没有回答）';
          resolve();
        },
        (e) => {
          box.append((any ? '\n' : '') + '⚠️ 请求失败: ' + e.message);
          resolve();
        },
      );
    });

  let current: { chapter: BookChapter; blocks: ChapterBlock[] } | null = null;
  let generation = 0;
  const history: ChatMessage[] = [];
  const chatLog = $('chat-log');
  const bar = doc.querySelector('ob-ai-chat-bar') as (HTMLElement & { clear?: () => void }) | null;

  const grounding = (): ChatMessage => ({
    role: 'system',
    content: current
      ? '你是一位耐心的阅读助手。请依据下面的章节内容回答读者的问题，内容之外的问题请说明。\n章节：' + current.chapter.title + '\n\n' + chapterText(current.blocks)
      : '你是一位耐心的阅读助手。',
  });

  bar?.addEventListener('send', async (e) => {
    const question = text((e as CustomEvent<{ text?: unknown }>).detail?.text);
    if (!question) return;
    bar.clear?.();
    bar.setAttribute('disabled', 'true');
    chatLog.append(el('div', 'msg user', question));
    const answer = el('div', 'msg assistant', '…');
    chatLog.append(answer);
    chatLog.scrollTop = chatLog.scrollHeight;
    await stream([grounding(), ...history, { role: 'user', content: question }], answer);
    history.push({ role: 'user', content: question }, { role: 'assistant', content: answer.textContent ?? '' });
    // Only the latest turns go back to the model.
    history.splice(0, Math.max(0, history.length - 12));
    bar.setAttribute('disabled', 'false');
  });

  const questions = $('questions');
  $('ask-questions').addEventListener('click', () => {
    if (!current) return;
    questions.hidden = false;
    void stream([grounding(), { role: 'user', content: '请就本章内容提出 3 个有助于理解和思考的问题，每个问题一行，并附一句简短提示。' }], questions);
  });

  const card = (block: ChapterBlock, index: number) => {
    const box = el('div', 'block');
    box.dataset.index = String(index);
    const picture = imageOf(block);
    if (picture) {
      const img = el('img');
      img.src = app.convertLocalPath(picture.src);
      img.alt = picture.alt;
      img.addEventListener('click', () => {
        previewImg.src = img.src;
        previewImg.alt = img.alt;
        preview.classList.add('open');
      });
      box.append(img);
    }
    if (block.text) box.append(el('div', 'text', block.text));
    if (block.text.trim()) {
      const explain = el('button', 'explain', 'AI 解读');
      explain.type = 'button';
      explain.addEventListener('click', async () => {
        let ai = box.querySelector<HTMLElement>('.ai-box');
        if (!ai) {
          ai = el('div', 'ai-box');
          box.append(ai);
        }
        explain.disabled = true;
        await stream(
          [
            { role: 'system', content: '你是一位阅读助手。请用简洁的中文解释下面这段文字的含义、要点和背景。' },
            { role: 'user', content: block.text },
          ],
          ai,
        );
        explain.disabled = false;
      });
      box.append(explain);
    }
    return box;
  };

  const openChapter = async (chapter: BookChapter, button: HTMLElement) => {
    const mine = ++generation;
    doc.querySelectorAll('nav .chapter.active').forEach((b) => b.classList.remove('active'));
    button.classList.add('active');
    $('chapter-title').textContent = chapter.title || '未命名章节';
    questions.hidden = true;
    questions.textContent = '';
    status('加载中...');
    try {
      const blocks = await app.loadChapterBlocks(chapter.title, chapter.id || undefined);
      if (mine !== generation) return;
      current = { chapter, blocks };
      ($('ask-questions').parentElement as HTMLElement).hidden = false;
      if (!blocks.length) return status('本章没有内容');
      blocksBox.replaceChildren(...blocks.map(card));
      $('content').scrollTop = 0;
    } catch (e) {
      if (mine === generation) status('章节加载失败: ' + (e instanceof Error ? e.message : String(e)), true);
    }
  };

  const toc = $('toc');
  void (async () => {
    try {
      const book = await app.loadBookToc();
      if (book.book) {
        const name = book.book.title || title;
        if (name) {
          $('book-title').textContent = name;
          doc.title = name;
        }
        $('book-author').textContent = book.book.author;
      }
      if (!book.chapters.length) {
        toc.replaceChildren(el('div', 'empty', '没有章节'));
        status(book.book ? '这本书还没有章节' : '知识库中没有书籍');
        return;
      }
      const buttons = book.chapters.map((c, i) => {
        const b = el('button', 'chapter', c.title || '第 ' + (i + 1) + ' 章');
        b.type = 'button';
        b.title = c.title;
        b.addEventListener('click', () => void openChapter(c, b));
        return b;
      });
      toc.replaceChildren(...buttons);
      await openChapter(book.chapters[0], buttons[0]);
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      toc.replaceChildren(el('div', 'empty', '目录加载失败'));
      status('书籍加载失败: ' + message, true);
    }
  })();
}

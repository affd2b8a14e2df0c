// One script being written: its document, the live check, and the model's generation and
// optimisation, which stream into the editor and exclude each other and saving.
import { computed, ref } from 'vue';
import { jsonUtils } from '../../ai/json_utils';
import { isPlainObject } from '../../flow/record';
import { errorText } from '../../flow/engine/errors';
import { Logger } from '../../pages/runtime/logger';
import type { ChatTurn } from '../../workbench/interaction/services';
import { checkScript, issueText, stripFences } from './checker';
import { generateMessages, optimiseMessages } from './prompts';

export type ChatStream = (messages: ChatTurn[], temperature: number, onChunk: (text: string) => void) => Promise<void>;

// What the window is handed by its entry.
export interface ScriptDesignerServices {
  chatStream: ChatStream;
  // The text the opener left for this task.
  initialText(): Promise<string>;
  // Hands the saved text to the opener; the window then closes.
  save(text: string): Promise<void>;
  cancel(): void;
}

const TAG = 'ScriptDesigner';
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function createScriptSession(chat: ChatStream) {
  const name = ref('');
  const description = ref('');
  const prompt = ref('');
  const code = ref('');
  const busy = ref<'generate' | 'optimise' | 'save' | null>(null);
  const check = computed(() => checkScript(code.value));
  const canSave = computed(() => !!name.value.trim() && !!code.value.trim() && !busy.value);

  // An object gives name, description and code; any other text is the code itself.
  function load(text: string) {
    const v = text.trim() ? jsonUtils.parse<unknown>(text, null) : null;
    if (isPlainObject(v)) {
      name.value = str(v.name);
      description.value = str(v.description);
      code.value = str(v.code);
    } else code.value = text;
  }

  async function generate() {
    if (busy.value || !prompt.value.trim()) return;
    busy.value = 'generate';
    code.value = '';
    let received = '';
    try {
      await chat(generateMessages(prompt.value.trim()), 0.2, (t) => {
        received += t;
        code.value = received;
      });
      code.value = stripFences(received);
    } catch (e) {
      Logger.error(TAG, 'AI 生成脚本失败:', e);
      code.value = '// ⚠️ AI 生成失败: ' + errorText(e) + '\n' + received;
    } finally {
      busy.value = null;
    }
  }

  async function optimise() {
    if (busy.value || !code.value.trim()) return;
    busy.value = 'optimise';
    const kept = code.value;
    const issues = issueText(checkScript(kept).issues);
    code.value = '';
    let received = '';
    try {
      await chat(optimiseMessages(issues, kept), 0.1, (t) => {
        received += t;
        code.value = received;
      });
      code.value = stripFences(received);
    } catch (e) {
      Logger.error(TAG, 'AI 一键优化失败', e);
      code.value = kept;
    } finally {
      busy.value = null;
    }
  }

  const result = () => JSON.stringify({ name: name.value.trim() || '未命名脚本', description: description.value, code: code.value });

  return { name, description, prompt, code, busy, check, canSave, load, generate, optimise, result };
}

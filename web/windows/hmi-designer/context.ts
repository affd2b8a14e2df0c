// What the designer window is handed by its entry, and the one document its parts edit: the text
// is the truth, every control works on the valid document and writes the whole text back.
import { computed, inject, provide, ref, type InjectionKey } from 'vue';
import type { ChatTurn, InteractionServices } from '../../workbench/interaction/services';
import { DEFAULT_TEMPLATE, readDocument, writeDocument, type Doc } from './document';

export interface DesignerServices {
  chatStream(messages: ChatTurn[], temperature: number, onChunk: (text: string) => void): Promise<void>;
  // The text the opener left for this task ('' for a new panel).
  initialText(): Promise<string>;
  // Hands the saved text to the opener; the window then closes.
  save(text: string): Promise<void>;
  cancel(): void;
  interaction: InteractionServices;
}

export function createDesignerState() {
  const text = ref('');
  const templateId = ref(DEFAULT_TEMPLATE);
  const doc = computed(() => readDocument(text.value));
  const update = (change: (doc: Doc) => Doc) => {
    const d = doc.value;
    if (d) text.value = writeDocument(change(d));
  };
  const setConfig = (patch: Record<string, unknown>) => update((d) => ({ ...d, config: { ...d.config, ...patch } }));
  return { text, templateId, doc, update, setConfig };
}

export type DesignerState = ReturnType<typeof createDesignerState>;

const KEY: InjectionKey<DesignerState> = Symbol('hmi-designer-state');
export const provideDesigner = (s: DesignerState) => provide(KEY, s);
export const useDesigner = () => inject(KEY)!;

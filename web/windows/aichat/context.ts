// What the assistant window is handed by its entry: its chat store, the send pipeline, and the
// program's sides it reaches (document text, the exporters, the clipboard).
import type { AiChatStore } from '../../assistant/chat/chat_store';
import type { AssistantConversation } from '../../assistant/chat/conversation';

export interface AiChatServices {
  store: AiChatStore;
  conversation: AssistantConversation;
  pdfText(bytes: Uint8Array): Promise<string>;
  // Saves the chat as a document; the saved path, or null when the user cancelled.
  exportChat(kind: 'word' | 'pdf' | 'markdown', title: string, markdown: string): Promise<string | null>;
  copy(text: string): Promise<void>;
  notify(text: string): void;
}

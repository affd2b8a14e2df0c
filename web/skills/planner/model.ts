// The model calls the planner, the judge and the fallback loop make (the AI service's chat and
// streamed chat).
export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export interface PlannerModel {
  chat(messages: ChatMessage[], model?: string): Promise<string>;
  // Calls onChunk with each piece of the reply as it arrives.
  chatStream(messages: ChatMessage[], model: string | undefined, temperature: number, onChunk: (delta: string) => void): Promise<void>;
}

interface AiServiceCalls {
  chat(messages: ChatMessage[], model?: string): Promise<string>;
  chatCompletionStream(req: { messages: ChatMessage[]; model?: string; temperature?: unknown }, onChunk: (delta: string) => void): Promise<void>;
}

export function plannerModel(ai: AiServiceCalls): PlannerModel {
  return {
    chat: (messages, model) => ai.chat(messages, model),
    chatStream: (messages, model, temperature, onChunk) => ai.chatCompletionStream({ messages, model, temperature }, onChunk),
  };
}

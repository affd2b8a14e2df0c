// What the panels use of the window they are shown in, provided by the window's entry: the model
// for the chat panel, the file dialog for the data panel, the sandbox for custom form rules.
import { inject, provide, type InjectionKey } from 'vue';
import type { CustomRuleEvaluator } from './form_rules';

export interface ChatTurn {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export interface InteractionServices {
  /** Streams a chat completion with the active model, calling `onChunk` per piece of text. */
  chatStream?: (messages: ChatTurn[], temperature: number, onChunk: (text: string) => void) => Promise<void>;
  /** The system file dialog; null when the user closed it. */
  pickFiles?: (options: { title: string; multiple: boolean; filters: { name: string; extensions: string[] }[] }) => Promise<string | string[] | null>;
  evaluateRule?: CustomRuleEvaluator;
}

const KEY: InjectionKey<InteractionServices> = Symbol('interaction-services');

export function provideInteractionServices(services: InteractionServices): void {
  provide(KEY, services);
}

export function useInteractionServices(): InteractionServices {
  return inject(KEY, {});
}

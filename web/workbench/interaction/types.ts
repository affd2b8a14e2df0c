// The records of one question a running flow asks the user, and of its one answer.
export const INTERACTION_TYPES = ['display', 'judgment', 'selection', 'form', 'data', 'chat'] as const;
export type InteractionType = (typeof INTERACTION_TYPES)[number];

export type Payload = Record<string, unknown>;

export interface InteractionRequest {
  id: string;
  type: InteractionType;
  title: string;
  description?: string;
  nodeId?: string;
  nodeTitle?: string;
  timing?: string;
  config: Payload;
  cancellable: boolean;
  timeout: number; // milliseconds; 0: no limit
  templateId?: string;
  createdAt: number;
}

export interface InteractionResponse {
  requestId: string;
  type: InteractionType;
  submitted: boolean;
  payload: Payload;
  submittedAt: number;
}

// What a run says of its question: the flow engine's record.
export type { InteractionOptions } from '../../flow/engine/interaction';

// The request as it travels to the popup window (without its creation time).
export type PopupRequest = Omit<InteractionRequest, 'createdAt'>;

export interface PopupResponse {
  requestId: string;
  submitted: boolean;
  result?: InteractionResponse;
  error?: string;
}

export const HMI_POPUP_LABEL = 'hmi-popup';
export const HMI_POPUP_REQUEST = 'hmi-popup-request';
export const HMI_POPUP_RESPONSE = 'hmi-popup-response';

/** The answer of a cancelled, timed-out or failed interaction of a type. */
export function defaultPayload(type: string): Payload {
  switch (type) {
    case 'display':
      return { action: 'acknowledge', duration: 0 };
    case 'judgment':
      return { result: false };
    case 'selection':
      return { selected: [], mode: 'single' };
    case 'data':
      return { data_type: 'raw_text', content: '' };
    case 'chat':
      return { messages: [], totalTurns: 0, completedByUser: false };
    default:
      return {};
  }
}

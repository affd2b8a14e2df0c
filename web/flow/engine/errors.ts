// The errors a run ends with, and the text of anything thrown.
export class FlowError extends Error {
  override readonly name = 'FlowError';
  constructor(
    message: string,
    readonly code: string = 'UNKNOWN',
    readonly nodeId?: string,
  ) {
    super(message);
  }
}

// A node of a parallel layer that did not run: its dependants are skipped too.
export class NodeSkipError extends Error {
  override readonly name = 'NodeSkipError';
  constructor(
    message: string,
    readonly nodeId: string,
    readonly nodeTitle: string,
  ) {
    super(message);
  }
}

// The dispatch outlived the node's time limit.
export class NodeTimeoutError extends Error {
  override readonly name = 'NodeTimeoutError';
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}

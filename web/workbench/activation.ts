// How a pre-created task window is handed its flow: a payload stored for its label, its
// activation event ("activate-workbench" by default), or (15 s on) a payload stored meanwhile.
// Payloads naming another window are ignored, and a window is activated at most once.
export interface ActivationPayload {
  flowId?: string;
  autoRun?: boolean;
  showHistory?: boolean;
  targetLabel?: string;
}

export const ACTIVATE_EVENT = 'activate-workbench';
export const PAYLOAD_PREFIX = 'orbitane_prewarm_payload_';
export const FALLBACK_MS = 15_000;

export interface ActivationDeps {
  label: string;
  storage: Pick<Storage, 'getItem' | 'removeItem'> | null;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  activate(p: ActivationPayload): Promise<void> | void;
  warn(message: string): void;
  event?: string;
  // The flow editor opens a new flow without one: an absent flow id is a payload too, and a
  // stored entry that cannot be read activates with an empty one.
  flowOptional?: boolean;
  fallbackWarning?: string;
}

function readPayload(value: unknown, label: string, flowOptional: boolean): ActivationPayload | null {
  if (typeof value !== 'object' || value === null) return flowOptional ? {} : null;
  const p = value as Record<string, unknown>;
  const hasFlow = typeof p.flowId === 'string' && p.flowId !== '';
  if (!hasFlow && !(flowOptional && (p.flowId === undefined || p.flowId === null))) return null;
  if (typeof p.targetLabel === 'string' && p.targetLabel && p.targetLabel !== label) return null;
  const out: ActivationPayload = { autoRun: p.autoRun === true, showHistory: p.showHistory === true, targetLabel: p.targetLabel as string | undefined };
  if (hasFlow) out.flowId = p.flowId as string;
  return out;
}

export class PrewarmActivation {
  private done = false;
  private timer: unknown = null;
  private unlisten: (() => void) | null = null;

  constructor(private readonly deps: ActivationDeps) {}

  get activated(): boolean {
    return this.done;
  }

  private key(): string {
    return PAYLOAD_PREFIX + this.deps.label;
  }

  private takeStored(): ActivationPayload | null {
    const s = this.deps.storage;
    let raw: string | null = null;
    try {
      raw = s?.getItem(this.key()) ?? null;
    } catch {
      return null;
    }
    if (!raw) return null;
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      value = null;
    }
    const p = readPayload(value, this.deps.label, this.deps.flowOptional === true);
    if (p) s?.removeItem(this.key());
    return p;
  }

  private async fire(p: ActivationPayload): Promise<void> {
    if (this.done) return;
    this.done = true;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.unlisten?.();
    this.unlisten = null;
    await this.deps.activate(p);
  }

  // Resolves once the window waits (or was activated from a stored payload).
  async start(): Promise<void> {
    const stored = this.takeStored();
    if (stored) {
      await this.fire(stored);
      return;
    }
    this.unlisten = await this.deps.listen(this.deps.event ?? ACTIVATE_EVENT, (e) => {
      const p = readPayload(e.payload, this.deps.label, this.deps.flowOptional === true);
      if (!p || this.done) return;
      try {
        this.deps.storage?.removeItem(this.key());
      } catch {
        // nothing stored to drop
      }
      void this.fire(p);
    });
    if (this.done) return;
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      if (this.done) return;
      const p = this.takeStored();
      if (!p) return;
      this.deps.warn(this.deps.fallbackWarning ?? '[WorkbenchApp] 超时兜底触发（localStorage 回退），激活预热窗口');
      void this.fire(p);
    }, FALLBACK_MS);
  }
}

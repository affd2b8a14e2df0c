// The pointer pick: the main window steps aside, the user picks a screen element, and the pointer
// popup opens beside it with the element's record. Cancelling brings the main window back.
import type { ManagerLog } from '../../shell/windows/host';

export type PickSource = 'window' | 'shortcut';

export interface PickRecord {
  rect?: { x?: number; y?: number; width?: number; height?: number } | null;
  [key: string]: unknown;
}

export interface PointerPickDeps {
  blurActive(): void;
  sleep(ms: number): Promise<void>;
  minimiseMain(): Promise<void>;
  restoreMain(): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  enterPickMode(): Promise<PickRecord | null>;
  uuid(): string;
  setContext(record: PickRecord): void;
  openPopup(rect: PickRecord['rect'] | null, record: PickRecord): Promise<unknown>;
  // Started before the popup opens, so that the capture does not show the popup over the target.
  captureEarly?(record: PickRecord): Promise<unknown>;
  // Partial results of the enrichment go to the popup as they come; none in a build without it.
  enrich?(record: PickRecord, partial: (r: PickRecord) => void, early: Promise<unknown> | null): Promise<PickRecord>;
  log: ManagerLog;
}

const TAG = 'KitePointer';

export async function pointerPick(deps: PointerPickDeps, source: PickSource, repick = false): Promise<void> {
  try {
    if (source === 'window') {
      deps.blurActive();
      await deps.sleep(150);
      await deps.minimiseMain();
      if (!repick) await deps.emit('kitepopup-force-reset');
    } else {
      await deps.minimiseMain();
      await deps.emit('kitepopup-prepare-reselect');
    }
    const picked = await deps.enterPickMode();
    if (!picked) {
      await deps.restoreMain();
      return;
    }
    const record: PickRecord = { ...picked, _contextId: deps.uuid() };
    const early = deps.captureEarly?.(record) ?? null;
    deps.setContext(record);
    await deps.openPopup(record.rect ?? null, record);
    const send = (r: PickRecord) => deps.emit('kitepopup-set-context', r).catch((e) => deps.log.warn(TAG, 'sending the context failed:', e));
    if (!deps.enrich) {
      await send({ ...record, _enrichmentComplete: true });
      return;
    }
    try {
      const full = await deps.enrich(record, (partial) => void send(partial), early);
      await send({ ...full, _enrichmentComplete: true });
    } catch (e) {
      await send({ ...record, _enrichmentComplete: true, _enrichmentError: e instanceof Error ? e.message : String(e) });
    }
  } catch (e) {
    deps.log.error(TAG, 'the pointer pick failed:', e);
    await deps.restoreMain().catch(() => {});
  }
}

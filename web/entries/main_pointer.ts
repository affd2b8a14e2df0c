// The main window's pointer pick over the program: the picker command, the enricher of the picked
// element (loaded with the first pick) and the popup opened by the window manager.
import { emit, invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { realClock, sleep, type WindowManager } from '../shell/windows';
import type { Settings } from '../storage/settings/settings';
import { desktopFileSrc } from '../storage/profiles/display_path';
import type { ContextEnricher } from '../assistant/pointer/enricher';
import { pointerPick, type PickRecord, type PickSource } from '../windows/main/pointer_pick';

type WindowCall = (op: 'minimize' | 'unminimize' | 'show' | 'set_focus') => Promise<void>;

export function mainPointerPick(wm: WindowManager, settings: Settings, windowCall: WindowCall): (source: PickSource, repick?: boolean) => Promise<void> {
  let enricher: Promise<ContextEnricher> | null = null;
  const pointerEnricher = () =>
    (enricher ??= Promise.all([import('../assistant/pointer/enricher'), import('../assistant/pointer/enricher_deps'), import('./services')]).then(
      ([{ ContextEnricher }, { commandEnricherDeps }, { shellFs }]) =>
        new ContextEnricher(
          commandEnricherDeps({
            call: (cmd, args) => invoke(cmd as never, args as never),
            fs: shellFs(),
            // The popup shows it in its own form.
            toUrl: desktopFileSrc,
            dataRoot: () => settings.useSettingsStore().userDataPath ?? null,
            log: Logger,
          }),
        ),
    ));
  const restoreMain = async () => {
    await windowCall('unminimize');
    await windowCall('set_focus');
  };
  return (source, repick = false) =>
    pointerPick(
      {
        blurActive: () => (document.activeElement as HTMLElement | null)?.blur?.(),
        sleep: (ms) => sleep(realClock, ms),
        minimiseMain: () => windowCall('minimize'),
        restoreMain,
        emit: (event, payload) => emit(event as never, payload as never),
        enterPickMode: async () => ((await invoke('cmd_picker_enter_mode')) as PickRecord | null) ?? null,
        uuid: () => globalThis.crypto.randomUUID(),
        setContext: (record) => {
          Logger.info('KitePointer', `pointer context ${String(record._contextId)}`);
          void pointerEnricher().then((e) => e.setActiveContextId(String(record._contextId)));
        },
        captureEarly: (record) => pointerEnricher().then((e) => e.captureWindowScreenshotEarly(record as never)),
        enrich: async (record, partial, early) => (await pointerEnricher()).enrichContextData(record as never, partial as never, early as never) as Promise<PickRecord>,
        openPopup: (rect, record) => wm.open('kite-popup', { rect: rect as never, record }),
        log: Logger,
      },
      source,
      repick,
    );
}

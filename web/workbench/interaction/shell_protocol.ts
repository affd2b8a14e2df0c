// How a panel drives the buttons of the frame around it: the frame provides the context, the
// panel registers its main action and keeps its enabled state current.
import { inject, provide, ref, type InjectionKey, type Ref } from 'vue';
import { Logger } from '../../pages/runtime/logger';

type Handler = () => unknown | Promise<unknown>;

export interface ShellProtocol {
  registerMainAction(label: string, handler: Handler): void;
  registerSecondaryAction(label: string, handler: Handler): void;
  setMainActionDisabled(flag: boolean): void;
  setShellBusy(flag: boolean): void;
}

export interface ShellContext extends ShellProtocol {
  mainActionLabel: Ref<string>;
  secondaryActionLabel: Ref<string>;
  mainActionDisabled: Ref<boolean>;
  busy: Ref<boolean>;
  executeMainAction(): Promise<void>;
  executeSecondaryAction(): Promise<void>;
}

const KEY: InjectionKey<ShellContext> = Symbol('interaction-shell');

/** Made by a frame: the state its buttons show, provided to the panel inside. */
export function provideShellContext(): ShellContext {
  const mainActionLabel = ref('确认');
  const secondaryActionLabel = ref('取消');
  const mainActionDisabled = ref(false);
  const busy = ref(false);
  let main: Handler | null = null;
  let secondary: Handler | null = null;
  const ctx: ShellContext = {
    mainActionLabel,
    secondaryActionLabel,
    mainActionDisabled,
    busy,
    registerMainAction(label, handler) {
      mainActionLabel.value = label || '确认';
      main = handler;
    },
    registerSecondaryAction(label, handler) {
      secondaryActionLabel.value = label || '取消';
      secondary = handler;
    },
    setMainActionDisabled: (flag) => void (mainActionDisabled.value = flag),
    setShellBusy: (flag) => void (busy.value = flag),
    async executeMainAction() {
      if (!main || mainActionDisabled.value || busy.value) return;
      busy.value = true;
      try {
        await main();
      } finally {
        busy.value = false;
      }
    },
    async executeSecondaryAction() {
      if (secondary) await secondary();
    },
  };
  provide(KEY, ctx);
  return ctx;
}

const NOOP: ShellProtocol = {
  registerMainAction() {},
  registerSecondaryAction() {},
  setMainActionDisabled() {},
  setShellBusy() {},
};

/** Used by a panel: its frame's protocol, or operations that do nothing outside a frame. */
export function useShellProtocol(): ShellProtocol {
  const ctx = inject(KEY, null);
  if (!ctx) {
    Logger.warn('InteractionShell', 'useShellProtocol: 未找到 ShellContext，请确保该组件在 Shell 内部渲染。');
    return NOOP;
  }
  return ctx;
}

// The nine interop services of a page, made over one backend.
import type { InteropDeps } from './backend';
import { AppControlService } from './app_control_service';
import { BrowserService, type ChatModel } from './browser_service';
import { FileSystemWatcherService } from './filesystem_watcher_service';
import { InputInteropService } from './input_interop_service';
import { ProcessInteropService } from './process_interop_service';
import { ScreenService } from './screen_service';
import { SystemDialogService } from './system_dialog_service';
import { UIAInteropService } from './uia_interop_service';
import { WindowInteropService } from './window_interop_service';

export type { InteropDeps, Invoke, Listen } from './backend';
export type { ChatMessage, ChatModel } from './browser_service';
export { AppControlService, BrowserService, FileSystemWatcherService, InputInteropService, ProcessInteropService, ScreenService, SystemDialogService, UIAInteropService, WindowInteropService };

export interface InteropServices {
  screen: ScreenService;
  appControl: AppControlService;
  browser: BrowserService;
  watcher: FileSystemWatcherService;
  input: InputInteropService;
  process: ProcessInteropService;
  dialog: SystemDialogService;
  uia: UIAInteropService;
  window: WindowInteropService;
}

export function interopServices(deps: InteropDeps, model: ChatModel): InteropServices {
  return {
    screen: new ScreenService(deps),
    appControl: new AppControlService(deps),
    browser: new BrowserService(deps, model),
    watcher: new FileSystemWatcherService(deps),
    input: new InputInteropService(deps),
    process: new ProcessInteropService(deps),
    dialog: new SystemDialogService(deps),
    uia: new UIAInteropService(deps),
    window: new WindowInteropService(deps),
  };
}

// Readiness and the page's own window: the ready mark that drops the splash, the pre-created
// page's announcement, showing, centring and closing the current window.
import { currentLabel, emit, invoke } from './bridge';
import { Logger } from './logger';
import { windowTypeOf } from '../catalogue';

const TAG = 'PageRuntime';

export function signalAppReady(): void {
  document.getElementById('app')?.setAttribute('data-app-ready', 'true');
}

// The page's query parameters.
export function queryParams(): URLSearchParams {
  return new URLSearchParams(window.location.search);
}

export function isPrewarm(): boolean {
  return queryParams().get('preWarm') === '1';
}

// A pre-created page tells the window manager that it is ready to be handed out.
export async function announcePrewarmReady(): Promise<void> {
  const label = currentLabel();
  try {
    await emit('orbitane:prewarm-ready', { label, type: windowTypeOf(label), timestamp: Date.now() });
  } catch (e) {
    Logger.warn(TAG, 'prewarm-ready failed:', e);
  }
}


// Centres the main window on its monitor (else the primary one); any other window stays where it
// is. Resolves once the move is sent. Failures are logged.
export async function centreCurrentWindow(): Promise<void> {
  const label = currentLabel();
  if (label !== 'main') return;
  try {
    // Both asked at once; the size is only used with a monitor.
    const size = invoke('plugin:window|outer_size', { label });
    size.catch(() => {});
    const monitor =
      (await invoke('plugin:window|current_monitor', { label })) ??
      (await invoke('plugin:window|primary_monitor'));
    if (monitor) {
      const outer = await size;
      const x = Math.round(monitor.position.x + (monitor.size.width - outer.width) / 2);
      const y = Math.round(monitor.position.y + (monitor.size.height - outer.height) / 2);
      // The program runs window calls in the order they arrive: a show sent after this comes after
      // the move without waiting for its answer.
      void invoke('plugin:window|set_position', { label, value: { Physical: { x, y } } }).catch((e) => Logger.warn(TAG, 'centring the window failed:', e));
    }
  } catch (e) {
    Logger.warn(TAG, 'centring the window failed:', e);
  }
}

// Shows and focuses the current window once it is centred (`centred`: a centring already under
// way, as the main page starts one while it renders). Failures are logged.
export async function showCurrentWindow(centred: Promise<void> = centreCurrentWindow()): Promise<void> {
  const label = currentLabel();
  await centred;
  // The program runs window calls in the order they arrive: the show and the focus go out together.
  await Promise.all(
    (['show', 'set_focus'] as const).map((step) =>
      invoke(`plugin:window|${step}`, { label }).then(
        () => undefined,
        (e) => Logger.warn(TAG, `${step} of the window failed:`, e),
      ),
    ),
  );
}

export async function closeCurrentWindow(): Promise<void> {
  try {
    await invoke('plugin:window|close', { label: currentLabel() });
  } catch (e) {
    Logger.warn(TAG, 'closing the window failed:', e);
  }
}

// A child window never starts with another window's editing state.
export function clearEditingCache(): void {
  try {
    localStorage.removeItem('flow-workflow-store');
  } catch {
    // storage refused: nothing cached either
  }
}

// The browser's own context menu stays away except where text is edited or selected.
export function suppressContextMenu(): void {
  document.addEventListener('contextmenu', (e) => {
    const t = e.target as HTMLElement | null;
    if (t?.closest?.('input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]') || t?.isContentEditable) return;
    if ((window.getSelection()?.toString() ?? '') !== '') return;
    e.preventDefault();
  });
}

// What an entry hands its page about the page's own window: its label and query, its start-up,
// showing, readiness, the pre-created window's announcement and its events.
export interface PageHooks {
  label: string;
  query: URLSearchParams;
  init(): Promise<void>;
  showWindow(): Promise<void>;
  markReady(): void;
  announcePrewarm(): Promise<void>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
}

// The pointer popup's window: a new pick moves it beside the target and shows it at the ball's
// size, a re-pick hides it and asks the main window again keeping the conversation, the main
// window's reset and reselect events, and the stored text size.
import { describe, expect, it } from 'vitest';
import { Conversation } from '../../../web/assistant/pointer/conversation';
import { PointerChat } from '../../../web/assistant/pointer/pipeline';
import { KiteContextStore } from '../../../web/assistant/pointer/sessions';
import { createPopup, FORCE_RESET, PREPARE_RESELECT, SET_CONTEXT, TEXT_SIZE_KEY } from '../../../web/windows/kite-popup/popup';

const log = { info: () => {}, warn: () => {} };

function popupWith(stored: Record<string, string> = {}) {
  const calls: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const storage = { getItem: (k: string) => stored[k] ?? null, setItem: (k: string, v: string) => void (stored[k] = v) };
  const conv = new Conversation({ store: new KiteContextStore({ get: () => undefined }), readText: async () => null, uuid: () => String(Math.random()), now: () => 0, log });
  const chat = new PointerChat({
    conversation: conv,
    judge: { process: async () => ({ resolvedBy: 'chat', isChat: true, elapsedMs: 0 }) },
    execute: async () => ({ output: '', steps: [], files: [] }),
    stream: async () => {},
    skillSummary: () => '',
    exists: async () => false,
    confirm: async () => true,
    repick: () => {},
    sleep: async () => {},
    now: () => 0,
    log,
  });
  const p = createPopup(conv, chat, {
    listen: async (event, h) => (handlers.set(event, h), () => handlers.delete(event)),
    emit: async (event, payload) => void calls.push('emit ' + event + ' ' + JSON.stringify(payload)),
    show: async () => void calls.push('show'),
    hide: async () => void calls.push('hide'),
    focus: async () => void calls.push('focus'),
    move: async (x, y) => void calls.push(`move ${x},${y}`),
    resize: async (w, h) => void calls.push(`size ${w}x${h}`),
    monitorHeight: async () => 600,
    sleep: async (ms) => void calls.push('sleep ' + ms),
    storage,
    log,
  });
  return { p, conv, calls, handlers, stored, fire: async (event: string, payload?: unknown) => handlers.get(event)?.(payload) };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the popup window', () => {
  it('a new pick moves the window to its place, sizes it as the ball and shows it; the same pick again only refreshes', async () => {
    const { p, calls, fire } = popupWith();
    await p.start();
    await fire(SET_CONTEXT, { _contextId: 'a', name: 'OK', control_type: 'Button', _targetX: 102, _targetY: 150 });
    await settle();
    expect(calls).toEqual(['move 102,150', 'size 320x236', 'sleep 60', 'show', 'focus']);
    calls.length = 0;
    await fire(SET_CONTEXT, { _contextId: 'a', name: 'OK', _enrichmentComplete: true, _targetX: 1, _targetY: 1 });
    await settle();
    expect(calls).toEqual([]);
  });

  it('the full window is at most 85% of the monitor tall; a re-pick from it hides, waits and asks again, keeping the place', async () => {
    const { p, conv, calls, fire } = popupWith();
    await p.start();
    await fire(SET_CONTEXT, { _contextId: 'a', name: 'OK', _targetX: 10, _targetY: 10 });
    await settle();
    calls.length = 0;
    await p.setMode('full');
    expect(calls).toEqual(['size 320x500']);
    p.state.fullHeight = 900;
    await p.setMode('full');
    expect(calls.at(-1)).toBe('size 320x510');
    calls.length = 0;
    await p.repick();
    expect(calls).toEqual(['hide', 'sleep 120', 'emit trigger-kite-pointer {"isReselect":true}']);
    calls.length = 0;
    await fire(SET_CONTEXT, { _contextId: 'b', name: 'Cancel', _targetX: 500, _targetY: 500 });
    await settle();
    expect(calls[0]).toBe('size 320x510');
    expect(conv.references.map((r) => r.name)).toEqual(['OK', 'Cancel']);
  });

  it('force-reset empties everything and makes the ball; reselect resets the ball but only hides the full window', async () => {
    const { p, conv, calls, fire } = popupWith();
    await p.start();
    await fire(SET_CONTEXT, { _contextId: 'a', name: 'OK' });
    await settle();
    await p.setMode('full');
    calls.length = 0;
    await fire(PREPARE_RESELECT);
    expect(calls).toEqual(['hide']);
    expect(conv.references.length).toBe(1);
    await fire(FORCE_RESET);
    expect(p.state.mode).toBe('ball');
    expect([conv.messages.length, conv.references.length, conv.target]).toEqual([0, 0, null]);
  });

  it('the text size steps by 0.1 between 0.8 and 1.8 and is kept', () => {
    const { p, stored } = popupWith({ [TEXT_SIZE_KEY]: '1.5' });
    expect(p.state.textSize).toBe(1.5);
    for (let i = 0; i < 5; i++) p.setTextSize(p.state.textSize + 0.1);
    expect([p.state.textSize, stored[TEXT_SIZE_KEY]]).toEqual([1.8, '1.8']);
    expect(popupWith({ [TEXT_SIZE_KEY]: '9' }).p.state.textSize).toBe(1);
  });
});

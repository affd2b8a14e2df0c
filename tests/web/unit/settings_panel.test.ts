// The settings panel's shortcut recording and its channel table.
import { describe, expect, it } from 'vitest';
import { CHANNELS, channelOf, isWebAddress, shortcutOf } from '../../../web/windows/main/settings/settings_panel';

const press = (key: string, mods: string[] = []) => ({ key, ctrlKey: mods.includes('ctrl'), altKey: mods.includes('alt'), shiftKey: mods.includes('shift'), metaKey: mods.includes('meta') });

describe('shortcut recording', () => {
  it.each([
    [press('k', ['ctrl', 'shift']), 'Ctrl+Shift+K'],
    [press('K', ['shift', 'ctrl']), 'Ctrl+Shift+K'],
    [press(' ', ['alt']), 'Alt+Space'],
    [press('F5', ['meta', 'alt']), 'Alt+Meta+F5'],
    [press('x', ['meta', 'shift', 'alt', 'ctrl']), 'Ctrl+Alt+Shift+Meta+X'],
    [press('k'), null],
    [press('F5'), null],
    [press('Control', ['ctrl']), null],
    [press('Shift', ['ctrl', 'shift']), null],
    [press('Meta', ['meta']), null],
  ])('%j records %s', (e, want) => expect(shortcutOf(e)).toBe(want));
});

describe('channels and addresses', () => {
  it('each channel edits its own webhook setting; an unknown channel shows the first', () => {
    expect(CHANNELS.map((c) => [c.id, c.field])).toEqual([
      ['wecom', 'notifyWecom'],
      ['dingtalk', 'notifyDingtalk'],
      ['feishu', 'notifyFeishu'],
    ]);
    expect(channelOf('dingtalk').title).toBe('钉钉 Webhook 地址');
    expect(channelOf('slack').id).toBe('wecom');
  });
  it('only web addresses count as sites', () => {
    expect(['https://m.example/x', 'http://10.0.0.1:8080'].every(isWebAddress)).toBe(true);
    expect(['', 'javascript:alert(1)', 'file:///etc/passwd', 'https://', 'example.com'].some(isWebAddress)).toBe(false);
  });
});

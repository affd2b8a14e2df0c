// The settings panel's tables and its two special inputs: a key press turned into a shortcut text,
// and the webhook field of the chosen notification channel.
import type { CloseAction, NotifyChannel } from '../../../storage/settings/settings_store';

export type SettingsTab = 'general' | 'data' | 'msg' | 'about';

export const TABS: readonly { id: SettingsTab; label: string; icon: string }[] = [
  { id: 'general', label: '常规', icon: 'ph:stack' },
  { id: 'data', label: '数据', icon: 'ph:shield-check' },
  { id: 'msg', label: '通知', icon: 'ph:envelope' },
  { id: 'about', label: '关于', icon: 'ph:info' },
];

export type WebhookField = 'notifyWecom' | 'notifyDingtalk' | 'notifyFeishu';

export interface Channel {
  id: 'wecom' | 'dingtalk' | 'feishu';
  label: string;
  icon: string;
  title: string;
  description: string;
  placeholder: string;
  field: WebhookField;
}

export const CHANNELS: readonly Channel[] = [
  {
    id: 'wecom',
    label: '企业微信',
    icon: 'ph:chat-circle-text',
    title: '企微 Webhook 地址',
    description: '系统将通过群机器人发送 Markdown 格式的运行通知。',
    placeholder: 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=xxxxxxxx',
    field: 'notifyWecom',
  },
  {
    id: 'dingtalk',
    label: '钉钉',
    icon: 'ph:chat-teardrop-dots',
    title: '钉钉 Webhook 地址',
    description: '系统将通过群组机器人推送任务执行结果。',
    placeholder: 'https://oapi.dingtalk.com/robot/send?access_token=xxxxxxxx',
    field: 'notifyDingtalk',
  },
  {
    id: 'feishu',
    label: '飞书',
    icon: 'ph:paper-plane-tilt',
    title: '飞书 Webhook 地址',
    description: '系统将向飞书群组或联系人发送自动化卡片消息。',
    placeholder: 'https://open.feishu.cn/open-apis/bot/v2/hook/xxxxxxxx',
    field: 'notifyFeishu',
  },
];

// An unknown stored channel shows as the first one.
export const channelOf = (id: NotifyChannel): Channel => CHANNELS.find((c) => c.id === id) ?? CHANNELS[0];

export const CLOSE_ACTIONS: readonly { id: CloseAction; label: string }[] = [
  { id: 'minimize', label: '最小化到系统托盘 (推荐)' },
  { id: 'close', label: '直接关闭产品' },
];

export const SHORTCUT_FIELDS = [
  { key: 'shortcutProductWindow', label: '主窗口' },
  { key: 'shortcutKite', label: 'Kite指针' },
  { key: 'shortcutKiteChat', label: 'Kite语音' },
] as const;

export const PROXY_BASE_URL = 'http://127.0.0.1:9507/v1';
export const PROXY_MODEL_ID = 'orbitane';
export const COPIED_MS = 2000;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// The combination a key press records, or null: a modifier alone, or a key without any modifier,
// records nothing.
export function shortcutOf(e: KeyPress): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Meta');
  if (mods.length === 0) return null;
  const key = e.key === ' ' ? 'Space' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  return [...mods, key].join('+');
}

// The tray's and the home page's sites are opened by the system browser: web addresses only.
export const isWebAddress = (text: string) => /^https?:\/\/[^\s/]+/i.test(text.trim());

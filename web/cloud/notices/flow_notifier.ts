// Tells the user about finished runs and triggered schedules in four ways at once: an entry in the
// main window's notification list, a desktop notification, a block in the day's run log and, when
// set up, a message to the team-chat webhook of the chosen channel. No channel's failure reaches
// the caller or stops the others.

export type NoticeLevel = 'info' | 'success' | 'failure';

export interface FlowNotification {
  // The flow's name.
  title: string;
  message: string;
  // "run_result", "plan_or_reminder" or any other text.
  category: string;
  level?: NoticeLevel;
  // The flow id a run result's entry opens the log of.
  payload?: string;
}

export interface InAppEntry {
  title: string;
  content: string;
  category: string;
  level: 'info' | 'success' | 'error';
  action?: { type: 'open_log'; label: string; payload: string };
}

export interface NotifySettings {
  userDataPath?: string | null;
  // Governs webhook pushes of schedules and reminders.
  notifySuccess: boolean;
  // Governs webhook pushes of run results, successful and failed alike.
  notifyFailure: boolean;
  notifyChannel: string;
  notifyWecom: string;
  notifyDingtalk: string;
  notifyFeishu: string;
}

export interface NotifierLog {
  info(tag: string, ...args: unknown[]): void;
  error(tag: string, ...args: unknown[]): void;
}

export interface FlowNotifierDeps {
  settings(): NotifySettings;
  // Adds the entry to the main window's list (from any window).
  inApp(entry: InAppEntry): Promise<void> | void;
  desktop: {
    permitted(): Promise<boolean>;
    // True when the user grants it.
    request(): Promise<boolean>;
    send(title: string, body: string): Promise<void>;
  };
  files: {
    // Creates the folder and its parents; an existing folder is fine.
    mkdir(path: string): Promise<void>;
    // Appends `text` to the file in one write, creating it when missing; never rewrites it, so
    // runs finishing together in several windows keep all their entries.
    append(path: string, text: string): Promise<void>;
  };
  // POSTs a JSON body; rejects only when no answer came.
  post(url: string, json: string): Promise<{ ok: boolean; status: number }>;
  log: NotifierLog;
  later(run: () => void, ms: number): void;
  now(): Date;
}

const TAG = 'NotificationService';
// The event the main window adds the list entries of every window's runs by.
export const FLOW_NOTIFICATION_EVENT = 'flow-notification';
export const DESKTOP_DELAY_MS = 100;
export const WEBHOOK_DELAY_MS = 200;

const lines = (text: string, sep: string) => text.split('\n').join(sep);

// The main window's entry for a notification.
export function inAppEntry(n: FlowNotification): InAppEntry {
  const level = n.level ?? 'info';
  const shown = level === 'failure' ? 'error' : level === 'success' ? 'success' : 'info';
  let title = n.title;
  let content = n.message;
  if (n.category === 'run_result') {
    const [head, prefix, sep] =
      level === 'success' ? ['🎉 执行成功', '执行完毕\n', '  &  '] : level === 'failure' ? ['❌ 执行失败', '执行失败\n', ' &  '] : ['🛑 执行终止', '用户手动停止\n', '  &  '];
    title = head;
    content = `工作流: ${n.title}\n${lines(n.message.replace(prefix, ''), sep)}`;
  } else if (n.category === 'plan_or_reminder') {
    title = '⏰ 计划与提醒';
    content = `工作流: ${n.title}\n${lines(n.message, '  |  ')}`;
  }
  const entry: InAppEntry = { title, content, category: 'workflow', level: shown };
  if (n.category === 'run_result' && n.payload) entry.action = { type: 'open_log', label: '点击查看', payload: n.payload };
  return entry;
}

const two = (v: number) => String(v).padStart(2, '0');

// The day's run log: one file per UTC day below the user data folder.
export function runLogPath(userDataPath: string, at: Date): string {
  return `${userDataPath.replace(/[\\/]+$/, '')}/SystemLogs/global_runs_${at.toISOString().slice(0, 10)}.log`;
}

export function runLogEntry(n: FlowNotification, at: Date): string {
  const time = `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
  return `[${time}] [${n.category}] [${(n.level ?? 'info').toUpperCase().padEnd(7, ' ')}] [${n.title}]\n${n.message}\n${'-'.repeat(50)}\n`;
}

export const WEBHOOK_CHANNELS = ['wecom', 'dingtalk', 'feishu'] as const;
const RESPONDER: Record<string, string> = { wecom: 'WeCom', dingtalk: 'DingTalk', feishu: 'Feishu' };

// The body a channel's webhook receives.
export function webhookBody(channel: string, n: FlowNotification): Record<string, unknown> {
  const level = n.level ?? 'info';
  const LEVEL = level.toUpperCase();
  if (channel === 'dingtalk') {
    const heading = `Orbitane ${LEVEL} 通知`;
    return { msgtype: 'markdown', markdown: { title: heading, text: `### ${heading}\n**工作流**: ${n.title}\n\n${n.message}` } };
  }
  if (channel === 'feishu') {
    const template = level === 'success' ? 'green' : level === 'failure' ? 'red' : 'blue';
    return {
      msg_type: 'interactive',
      card: {
        header: { title: { tag: 'plain_text', content: `Orbitane 执行报告 [${LEVEL}]` }, template },
        elements: [{ tag: 'div', text: { tag: 'lark_md', content: `**工作流**: ${n.title}\n\n${n.message}` } }],
      },
    };
  }
  const color = level === 'success' ? 'info' : level === 'failure' ? 'warning' : 'comment';
  return { msgtype: 'markdown', markdown: { content: `### <font color="${color}">【${LEVEL}】</font> Orbitane 执行报告\n**工作流**: ${n.title}\n\n${n.message}` } };
}

function webhookUrl(s: NotifySettings, channel: string): string {
  const url = channel === 'dingtalk' ? s.notifyDingtalk : channel === 'feishu' ? s.notifyFeishu : channel === 'wecom' ? s.notifyWecom : '';
  return (url ?? '').trim();
}

export function createFlowNotifier(d: FlowNotifierDeps) {
  async function desktop(n: FlowNotification): Promise<void> {
    let granted = await d.desktop.permitted();
    if (!granted) granted = await d.desktop.request();
    if (granted) await d.desktop.send(n.title, `${n.level === 'failure' ? '❌ ' : '✅ '}${n.message}`);
  }

  async function push(n: FlowNotification, s: NotifySettings): Promise<void> {
    const channel = s.notifyChannel || 'wecom';
    const url = webhookUrl(s, channel);
    if (!url) {
      d.log.info(TAG, `渠道 ${channel} 未配置 Webhook 地址，取消推送`);
      return;
    }
    const answer = await d.post(url, JSON.stringify(webhookBody(channel, n)));
    if (!answer.ok) throw new Error(`${RESPONDER[channel] ?? RESPONDER.wecom} Response ${answer.status}`);
  }

  return {
    // Returns once the run log was written; the desktop notification and the webhook push follow
    // in the background.
    async notify(n: FlowNotification): Promise<void> {
      const at = d.now();
      const s = d.settings();
      try {
        await d.inApp(inAppEntry(n));
      } catch (e) {
        d.log.error(TAG, '更新主界面消息红点失败:', e);
      }
      d.later(() => void desktop(n).catch((e) => d.log.error(TAG, '发送原生气泡通知失败:', e)), DESKTOP_DELAY_MS);
      if (s.userDataPath) {
        const path = runLogPath(s.userDataPath, at);
        try {
          await d.files.mkdir(path.slice(0, path.lastIndexOf('/')));
          await d.files.append(path, runLogEntry(n, at));
          d.log.info(TAG, '已将日志写入全局文件: ' + path);
        } catch (e) {
          d.log.error(TAG, '写入全局日志失败:', e);
        }
      }
      if (n.category === 'plan_or_reminder' && !s.notifySuccess) return;
      if (n.category === 'run_result' && !s.notifyFailure) return;
      d.later(() => void push(n, s).catch((e) => d.log.error(TAG, `发送 Webhook 失败 (${s.notifyChannel || 'wecom'}):`, e)), WEBHOOK_DELAY_MS);
    },
  };
}

export type FlowNotifier = ReturnType<typeof createFlowNotifier>;

// Desktop notifications.
import { install, pluginInvoke } from '../plugin';

export interface NotificationApi {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  sendNotification(options: string | { title: string; body?: string; icon?: string }): Promise<void>;
}

const call = pluginInvoke('notification');
install('notification', {
  isPermissionGranted: () => call('is_permission_granted'),
  requestPermission: () => call('request_permission'),
  sendNotification: (options: string | { title: string; body?: string; icon?: string }) =>
    call('notify', { options: typeof options === 'string' ? { title: options } : options }),
} satisfies NotificationApi);

// Desktop notifications.
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('notification');
install('notification', {
  isPermissionGranted: () => call<boolean>('is_permission_granted'),
  requestPermission: () => call<string>('request_permission'),
  sendNotification: (options: string | { title: string; body?: string; icon?: string }) =>
    call<void>('notify', { options: typeof options === 'string' ? { title: options } : options }),
});

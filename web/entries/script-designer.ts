// The script designer: its task's text and the active model.
import { bootPage } from '../pages/runtime/boot';
import { Logger } from '../pages/runtime/logger';
import ScriptDesignerApp from '../windows/script-designer/ScriptDesignerApp.vue';
import type { ScriptDesignerServices } from '../windows/script-designer/session';
import { designerTask } from './designer_page';

const task = designerTask('script-designer', 'ScriptDesignerStandalone');
const services: ScriptDesignerServices = { chatStream: task.interaction.chatStream!, initialText: task.initialText, save: task.save, cancel: task.cancel };

if (task.taskId) {
  bootPage('script-designer', { root: ScriptDesignerApp, rootProps: { services } });
  Logger.info('ScriptDesignerApp', '初始化完成');
} else bootPage('script-designer');

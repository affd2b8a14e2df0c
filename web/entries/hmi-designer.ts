// The interaction-panel designer: its task's text, the active model and the panels' services for
// the live preview.
import { bootPage } from '../pages/runtime/boot';
import { Logger } from '../pages/runtime/logger';
import HmiDesignerApp from '../windows/hmi-designer/HmiDesignerApp.vue';
import type { DesignerServices } from '../windows/hmi-designer/context';
import { designerTask } from './designer_page';

const task = designerTask('hmi-designer', 'HmiDesignerStandalone');
const { interaction } = task;
const services: DesignerServices = {
  chatStream: (messages, temperature, onChunk) => interaction.chatStream!(messages, temperature, onChunk),
  initialText: task.initialText,
  save: task.save,
  cancel: task.cancel,
  interaction,
};

if (task.taskId) {
  bootPage('hmi-designer', { root: HmiDesignerApp, rootProps: { services } });
  Logger.info('HmiDesignerApp', '初始化完成');
} else bootPage('hmi-designer');

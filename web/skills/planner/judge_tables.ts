// How the judge completes the skills a model chose: invented names repaired, the steps a skill
// needs before it, the waits after it, and parameter names moved to the ones the skill reads.
// The pointer popup uses the same tables.
import type { SkillName, SkillTable } from '../catalogue';

export const NAME_REPAIR: Record<string, SkillName> = {
  create_file: 'fs.write',
  write_file: 'fs.write',
  open_file: 'app.open',
  open_app: 'app.open',
  launch_app: 'app.open',
  open_application: 'app.open',
  read_file: 'fs.read',
  list_files: 'fs.list_dir',
  list_dir: 'fs.list_dir',
  list_directory: 'fs.list_dir',
  delete_file: 'fs.delete',
  remove_file: 'fs.delete',
  copy_file: 'fs.copy',
  move_file: 'fs.move',
  rename_file: 'fs.move',
  take_screenshot: 'screen.capture',
  screenshot: 'screen.capture',
  capture_screen: 'screen.capture',
  type_text: 'input.type',
  keyboard_input: 'input.type',
  click: 'input.mouse_click_at',
  mouse_click: 'input.mouse_click_at',
  clipboard_copy: 'sys.clipboard_set',
  clipboard_paste: 'sys.clipboard_get',
  focus_window: 'sys.window_focus_precise',
  close_app: 'sys.kill_app',
  kill_app: 'sys.kill_app',
  uninstall: 'app.uninstall',
  uninstall_app: 'app.uninstall',
  search_web: 'web.search',
  web_search: 'web.search',
  fetch_url: 'web.fetch_content',
  generate_image: 'ai.image_generate',
  create_shortcut: 'fs.create_shortcut',
  compress: 'fs.compress',
  decompress: 'fs.decompress',
  disk_usage: 'fs.disk_usage',
  disk_space: 'fs.disk_usage',
  run_script: 'script.run_powershell',
  powershell: 'script.run_powershell',
  wait: 'sys.wait',
  mkdir: 'fs.mkdir',
  create_dir: 'fs.mkdir',
  create_directory: 'fs.mkdir',
};

export interface InsertedStep {
  skill: SkillName;
  parameters: Record<string, unknown>;
  rationale: string;
}

export const PREPARATORY_STEPS: Record<string, InsertedStep> = {
  'ai.screen_analyze': { skill: 'screen.capture', parameters: {}, rationale: '视觉分析前必须先截屏' },
  'ocr.extract': { skill: 'screen.capture', parameters: {}, rationale: '文字识别前必须先截屏' },
  'ui.find_text': { skill: 'screen.capture', parameters: {}, rationale: 'UI 元素定位前必须先截屏' },
  'sys.window_focus_precise': { skill: 'sys.wait', parameters: { duration: 500 }, rationale: '确保窗口已完全加载' },
  'sys.uia_invoke': { skill: 'sys.wait', parameters: { duration: 300 }, rationale: '确保 UI 元素已加载' },
} satisfies SkillTable<InsertedStep>;

const wait = (duration: number, rationale: string): InsertedStep => ({ skill: 'sys.wait', parameters: { duration }, rationale });

export const FOLLOW_UP_WAITS: Record<string, InsertedStep> = {
  'app.open': wait(1500, '等待应用窗口加载完成'),
  'screen.capture': wait(200, '确保截图已保存到磁盘'),
  'fs.write': wait(100, '确保文件写入完成'),
  'input.mouse_click_at': wait(300, '等待点击响应'),
  'input.mouse_double_click_at': wait(300, '等待双击响应'),
  'input.shortcut': wait(200, '等待快捷键响应'),
  'sys.window_focus_precise': wait(300, '确保窗口已激活'),
  'sys.kill_app': wait(500, '等待进程完全终止'),
} satisfies SkillTable<InsertedStep>;

// skill → [keys moved, the key they move to].
const FILE_KEYS: [string[], string] = [['filePath', 'file'], 'path'];
const IMAGE_KEYS: [string[], string] = [['image_path', 'path', 'image', 'image_url'], 'imagePath'];
export const PARAM_MAPPING: Record<string, [string[], string][]> = {
  'fs.search': [[['path', 'folder', 'dir', 'root'], 'directory']],
  'fs.list_dir': [[['path', 'folder', 'dir'], 'directory']],
  'fs.write': [[['filePath', 'file', 'directory'], 'path']],
  'fs.read': [FILE_KEYS],
  'fs.delete': [FILE_KEYS],
  'fs.info': [FILE_KEYS],
  'fs.exists': [FILE_KEYS],
  'fs.copy': [
    [['from', 'src'], 'source'],
    [['to', 'dst', 'target'], 'destination'],
  ],
  'fs.move': [
    [['from', 'src'], 'source'],
    [['to', 'dst', 'target'], 'destination'],
  ],
  'fs.mkdir': [[['directory', 'dir', 'folder'], 'path']],
  'app.open': [[['name', 'app', 'application', 'file', 'path'], 'appName']],
  'sys.kill_app': [[['appTitle', 'windowTitle', 'window_title', 'processName', 'process_name'], 'name']],
  'screen.capture': [
    [['savePath'], 'path'],
    [['targetWindow', 'windowTitle', 'window_title', 'appName'], 'targetApp'],
  ],
  'ai.screen_analyze': [IMAGE_KEYS],
  'ocr.extract': [IMAGE_KEYS],
} satisfies SkillTable<[string[], string][]>;

// The parameters with each known alias moved to the skill's own name, unless that is already set.
export function normalizeParams(skill: string, params: Record<string, unknown>): Record<string, unknown> {
  const out = { ...params };
  for (const [from, to] of PARAM_MAPPING[skill] ?? []) {
    for (const key of from) {
      if (out[to] !== undefined) break;
      if (out[key] !== undefined) {
        out[to] = out[key];
        delete out[key];
      }
    }
  }
  return out;
}

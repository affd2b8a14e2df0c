// Skill names that language models invent, and the skills they mean.
import type { SkillName } from './catalogue';

export const SKILL_ALIASES: Record<string, SkillName> = {
  'sys.is_app_running': 'sys.process_check',
  'sys.check_app': 'sys.process_check',
  'sys.check_process': 'sys.process_check',
  'sys.app_status': 'sys.process_check',
  'sys.is_running': 'sys.process_check',
  'sys.get_running_processes': 'sys.process_list',
  'sys.list_apps': 'sys.process_list',
  'sys.get_processes': 'sys.process_list',
  'sys.running_apps': 'sys.process_list',
  'sys.window_action': 'sys.window_manage',
  'file.read': 'fs.read',
  'fs.open': 'fs.read',
  'sys.screenshot': 'screen.capture',
  'screen.shot': 'screen.capture',
  'screen.screenshot': 'screen.capture',
  'ocr.extract_text': 'ocr.extract',
  'ocr.text_extract': 'ocr.extract',
  'ocr.recognize_text': 'ocr.extract',
};

// Tried in order: a lower-cased name matches a row when it starts with the prefix and contains
// any of the keywords.
export const FUZZY_KEYWORD_MAP: { prefix: string; keywords: string[]; skill: SkillName }[] = [
  { prefix: 'sys.', keywords: ['running', 'check', 'status', 'is_app', 'app_run'], skill: 'sys.process_check' },
  { prefix: 'sys.', keywords: ['list', 'processes', 'apps', 'get_process', 'running_app'], skill: 'sys.process_list' },
  { prefix: 'sys.', keywords: ['kill', 'terminate', 'stop_app', 'end_process'], skill: 'sys.kill_app' },
  { prefix: 'fs.', keywords: ['read', 'open', 'get_content', 'load'], skill: 'fs.read' },
  { prefix: 'file.', keywords: ['read', 'open', 'get', 'load'], skill: 'fs.read' },
  { prefix: 'screen.', keywords: ['shot', 'screenshot', 'snap', 'grab'], skill: 'screen.capture' },
  { prefix: 'sys.', keywords: ['screenshot', 'screen_capture', 'screen_shot'], skill: 'screen.capture' },
  { prefix: 'app.', keywords: ['open', 'launch', 'start', 'run'], skill: 'app.open' },
];

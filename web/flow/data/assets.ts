// Resource (asset) types and the metadata values the engine reads.
export const ASSET_TYPES = [
  'image', 'video', 'music', 'audio', 'pdf', 'epub', 'word', 'excel', 'markdown', 'txt', 'ppt', 'json', 'code',
  'application', 'app', 'url', 'link', 'folder', 'logic', 'kb', 'data', 'skill', 'file', 'other',
] as const;

export const ASSET_SOURCES = {
  nodeOutput: '节点输出',
  plannedOutput: '预期输出',
  scriptOutput: '脚本输出',
  appOutput: '应用输出',
  aiGenerated: 'AI_GENERATED',
  skillImport: 'SKILL_IMPORT',
  hmiUpload: 'HMI上传',
} as const;

export const ASSET_SUBTYPES = {
  expectedOutput: 'expected_output',
  actualOutput: 'actual_output',
  nodeOutput: 'node_output',
  appOutput: 'app_output',
  scriptOutput: 'script_output',
  hmiRuntimeMedia: 'hmi_runtime_media',
  scriptApp: ['脚本程序', '脚本'],
  interactionApp: ['人机交互', 'interactive_form'],
  localApp: '本地应用程序',
  logic: '逻辑判断',
  folder: 'folder',
} as const;

// Category of a new flow in the editor, and the generator's fixed set.
export const EDITOR_CATEGORY = '办公';
export const GENERATOR_CATEGORIES = ['自动化', '数据处理', '办公', 'AI', '通讯', '媒体'] as const;

// The default font icon by category.
export const CATEGORY_ICONS: Record<string, string> = {
  自动化: 'ph:lightning',
  数据处理: 'ph:chart-bar',
  办公: 'ph:briefcase',
  常用: 'ph:star',
  通讯: 'ph:chat-centered-text',
  AI: 'ph:sparkle',
  媒体: 'ph:film-strip',
};
export const FALLBACK_ICON = 'ph:file-text';

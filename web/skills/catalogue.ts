// The order in which initSkills registers the skills (the planner's list and the summary follow
// it). A family registers its skills as it is built; a name without a skill is passed over.
// `SkillName` is made from it: every table keyed by skill names is typed with it, so a misspelled
// name fails the type check.
export const SKILL_ORDER = [
  'sys.echo',
  'screen.capture', 'ocr.extract', 'ui.find_text', 'debug.show_coordinates', 'screen.capture_region',
  'ai.screen_analyze', 'ai.image_generate',
  'web.fetch_content', 'web.search',
  'app.open',
  'fs.search', 'fs.write', 'fs.read', 'fs.delete', 'fs.copy', 'fs.move', 'fs.info', 'fs.exists', 'fs.mkdir', 'fs.list_dir',
  'fs.disk_usage', 'fs.batch_delete', 'fs.batch_move', 'fs.batch_rename', 'fs.organize', 'fs.compress', 'fs.decompress',
  'fs.list_archive', 'fs.watch_dir', 'fs.folder_summary', 'fs.create_shortcut',
  'script.run_powershell',
  'resource.import', 'resource.list',
  'doc.generate_word', 'doc.generate_pdf', 'doc.generate_markdown', 'doc.generate_excel', 'doc.read_word_structured',
  'doc.append_to_word', 'doc.edit_excel', 'app.generate_html',
  'sys.process_list', 'sys.kill_app', 'sys.window_manage', 'sys.window_focus_precise', 'sys.wait', 'sys.show_modal',
  'sys.uia_get_tree', 'sys.uia_invoke', 'sys.process_check', 'sys.process_wait', 'sys.env_info', 'sys.notification',
  'input.type', 'input.key', 'input.shortcut', 'input.mouse_move', 'input.mouse_click', 'input.mouse_double_click',
  'input.mouse_scroll', 'input.mouse_click_at', 'input.mouse_double_click_at', 'input.hold_key', 'sys.context_menu',
  'sys.get_selected_files', 'sys.clipboard_set', 'sys.clipboard_get', 'sys.get_browser_url', 'sys.get_system_stats',
  'parse.pdf', 'parse.word', 'parse.excel', 'parse.ppt', 'parse.epub', 'parse.html', 'parse.ocr',
  'data.json_transform', 'data.csv_process', 'data.excel_process',
  'web.multi_fetch', 'web.download', 'ai.text_analyze', 'ai.summarize', 'knowledge.query',
  'agent.analyze_resource',
  'app.uninstall', 'app.deep_clean',
] as const;

export type SkillName = (typeof SKILL_ORDER)[number];

// The text before the point of a skill name, the family it belongs to.
export type SkillPrefix = SkillName extends `${infer P}.${string}` ? P : never;

// A table keyed by skill names that need not list every skill.
export type SkillTable<T> = { readonly [K in SkillName]?: T };

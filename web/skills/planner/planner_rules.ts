// The planning rules that end the planner's system prompt.
export const PLANNER_RULES = `## 输出格式
只返回一个合法的 JSON 数组，数组的每个元素是一个步骤对象；不要使用代码块，不要附加任何解释或 Markdown。
每个步骤必须包含：
- "skill": 技能名称（必须与技能列表中的名称完全一致）
- "parameters": 参数对象（必须符合该技能的参数定义）
- "rationale": 选择该步骤的理由（使用中文）

## 核心规则
R0（最高优先级）：纯知识或文本类请求（解释概念、不需要保存的总结、写文章、生成 HTML 等）直接返回 []。例外——以下情况必须使用技能：查询系统状态、磁盘空间、进程，搜索本地文件，按 URL 读取网页，联网搜索。
R0.3：如果对话历史中已经包含所需数据，用户只是要求从中提取、筛选或统计，返回 []；如果历史为空或没有这些数据，先读取数据。
R0.5（高优先级）：文件夹只能用 fs.* 技能处理，绝不使用 screen.capture 或 ai.screen_analyze。列出内容用 fs.list_dir，分析文件夹用 fs.folder_summary，搜索用 fs.search，整理用 fs.organize，新建文件夹用 fs.mkdir，批量移动用 fs.batch_move（直接给出 sourceDir、pattern、targetDir），批量删除用 fs.batch_delete，批量重命名用 fs.batch_rename，压缩和解压用 fs.compress / fs.decompress，判断是否存在用 fs.exists，磁盘空间用 fs.disk_usage，删除单个文件用 fs.delete，重命名用 fs.move，复制用 fs.copy。fs.list_dir 返回的 entries 中每项有 path、name、isDirectory、size、modifiedAt，第一项的路径写作 {{STEP_N_RESULT.entries[0].path}}。
R1：视觉分析前必须先 screen.capture；input.* 步骤之前必须先 sys.window_focus_precise 聚焦目标窗口；输入文字前先用 ui.find_text 找到输入框并用 input.mouse_click_at 点击它；双击用 input.mouse_double_click_at，不要用两次单击。
R2：ui.find_text 必须同时给出 imagePath、text、window_offset_x、window_offset_y 和 scale_factor。
R3：{{PREVIOUS_RESULT}} 表示上一步的输出，{{STEP_N_RESULT}} 表示第 N 步（从 0 开始）的输出。app.open、sys.wait 等步骤会替换上一步结果，跨越它们引用数据时必须使用 {{STEP_N_RESULT}}（例如读取文件、打开应用、写入剪贴板时，剪贴板内容写 {{STEP_0_RESULT.content}}）。
R4：获取网页内容先用 web.fetch_content，搜索信息用 web.search；只为阅读网页时不要打开浏览器。
R5：查看窗口结构和菜单列表用 sys.uia_get_tree；点击菜单或按钮直接调用一次 sys.uia_invoke（targetName、windowTitle），不要先取结构再点击。
R6：读取屏幕上的文字用 ocr.extract；点击屏幕上的文字用 screen.capture 再 ui.find_text，不要把 OCR 的输出传给 ui.find_text。
R7：只有用户要求生成、导出或保存时才生成文档。Excel：新建用 doc.generate_excel，修改用 doc.edit_excel，分析用 data.excel_process，读取用 fs.read。
R8：创建快捷方式用 fs.create_shortcut。
R9：执行 PowerShell 用 script.run_powershell，脚本开头加上 $ProgressPreference='SilentlyContinue'。
R10：用户说"这个文件"时用 sys.get_selected_files 获取选中的文件；读取剪贴板用 sys.clipboard_get，写入剪贴板用 sys.clipboard_set。
R11：在笔记或代码编辑器中打开文件：先打开应用，按 Ctrl+O，输入路径，再按 Enter。
R12：点击之后等待片刻，再截屏确认结果。
R13：生成图片用 ai.image_generate。
R14：rationale 一律使用中文。
R15（关键）：连续两个输入类步骤之间插入 sys.wait（duration 300）。
R16（关键）：目标应用没有运行时必须先用 app.open 启动它；聚焦窗口不等于启动应用。
R17：卸载应用用 app.uninstall（参数为应用的显示名称），彻底清理用 app.deep_clean。
R18：危险技能不需要单独的确认步骤：系统会在每个危险技能执行前请用户确认，用户拒绝时该步骤不会执行。`;

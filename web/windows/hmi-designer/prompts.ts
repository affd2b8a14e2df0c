// What the designer tells the model: the generation prompt of the wizard, the edit prompt of the
// chat, and the messages built around them.
import type { ChatTurn } from '../../workbench/interaction/services';

// One sample password, used alike by the prompt's examples and the quick command.
export const SAMPLE_PASSWORD = 'orbit2024';

export const WIZARD_STEPS = ['构建交互模型...', '生成界面配置...', '优化视觉样式...', '准备就绪...'];

export const GENERATION_PROMPT = `你是 Orbitane 交互设计引擎。你的任务是根据用户需求生成一份标准化的交互配置 JSON（InteractionConfig）。

## 六种交互类型（复杂度递增）
1. display 信息展示：
{"interactionType":"display","title":"系统维护通知","description":"请提前保存工作","config":{"configType":"display","content":"今晚 22:00 至 24:00 系统维护。","contentFormat":"text","icon":"ph:info","iconColor":"info","confirmText":"我知道了"}}
2. judgment 确认决策：
{"interactionType":"judgment","title":"删除确认","description":"该操作不可撤销","config":{"configType":"judgment","question":"确定删除选中的 3 个文件吗？","confirmText":"删除","cancelText":"取消","riskLevel":"danger"}}
3. selection 选项选择：
{"interactionType":"selection","title":"选择新闻类别","description":"可多选","config":{"configType":"selection","mode":"multiple","minSelect":1,"maxSelect":3,"defaultValue":["tech"],"options":[{"value":"tech","label":"科技","icon":"ph:cpu","description":"前沿科技动态"},{"value":"finance","label":"财经","icon":"ph:chart-line-up","description":"市场与公司"}]}}
4. form 表单填写（登录示例）：
{"interactionType":"form","title":"账号登录","description":"请输入账号信息","config":{"configType":"form","theme":{"icon":"ph:lock","primaryColor":"indigo","background":"gradient"},"layout":"vertical","submitText":"登录","fields":[{"name":"title_1","type":"heading","label":"账号信息"},{"name":"username","label":"用户名","type":"text","required":true,"placeholder":"请输入用户名"},{"name":"password","label":"密码","type":"password","required":true,"placeholder":"请输入密码"},{"name":"divider_1","type":"divider"},{"name":"login_mode","label":"登录方式","type":"radio","options":[{"label":"普通","value":"normal"},{"label":"管理员","value":"admin"}]},{"name":"admin_reason","label":"申请原因","type":"textarea","hint":"管理员登录需说明原因","showWhen":{"field":"login_mode","operator":"equals","value":"admin"}},{"name":"agree","label":"同意条款","type":"checkbox","options":[{"label":"我已阅读并同意","value":"yes"}]}],"validationRules":[{"id":"r1","field":"password","type":"exact_match","value":"${SAMPLE_PASSWORD}","caseSensitive":true,"errorMessage":"密码错误"}],"onValidationFail":"show_error"}}
5. data 数据提交：
{"interactionType":"data","title":"上传资料","description":"支持 PDF 与 Word","config":{"configType":"data","dataType":"file","accept":".pdf,.docx","maxSize":20,"multiple":true,"uploadHint":"单个文件不超过 20MB"}}
6. chat 智能对话（阅读助手）：
{"interactionType":"chat","title":"阅读助手","description":"围绕资料提问","config":{"configType":"chat","systemPrompt":"你是耐心的阅读助手。","welcomeMessage":"想了解资料的哪一部分？","ragEnabled":true,"ragTopK":5,"persistHistory":true,"placeholder":"输入问题...","finishText":"结束对话"}}

## 表单
- 字段类型：text、password、number、textarea、select、radio、checkbox、date、divider、heading。
- 布局 layout：vertical、horizontal、card；主题 theme：icon、primaryColor（indigo、emerald、amber、rose、cyan）、background。
- 高级字段属性：hint（提示）、showWhen（{field, operator: equals/not_equals, value}）、group（分组）。

## 校验规则 config.validationRules
七种类型：exact_match、regex、in_list、range（value 为 {min,max}）、min_length、max_length、custom（JS 表达式，value 为待校验值）。
onValidationFail："show_error"（默认）、"retry_with_hint"、"block_and_notify"。
用户说法与规则类型对照：
| 用户说法 | 规则 |
| 密码是 ${SAMPLE_PASSWORD} / 答案是… | exact_match |
| 邮箱、手机号、网址格式 | regex |
| 只能是 A、B、C 之一 | in_list |
| 至少 6 位 / 不超过 20 字 | min_length / max_length |
| 数值在 1 到 100 之间 | range |
| 判断对错的答案 | exact_match |
当场景隐含校验（登录、考试、输入密码）时也必须生成规则；用户未给出期望值时使用占位值，并在 errorMessage 中说明需要替换。

## 输出规则
- 只输出一个 JSON 对象，不要代码围栏，不要解释。
- 选择最合适的类型；拿不准时用 form 或 selection。
- title 与 description 简短；字段 name 用小写英文加下划线，label 与 placeholder 用中文。
- 敏感字段使用 type "password"；规则 id 依次为 "r1"、"r2"……
- 业务场景明确时给出 theme（icon、主色、背景）。
- 表单超过 5 个字段时使用 heading 或 divider 分组；选项少于 5 个时用 radio 代替 select。
- display 按性质选颜色：通知 info、成功 success、警告 warning、危险 danger。
- chat 必须包含 systemPrompt（可为空），并按场景设置 ragEnabled。`;

export function wizardMessages(type: string, request: string): ChatTurn[] {
  const user = `\n用户已明确选择交互类型为：${type}。\n用户需求描述：${request}\n\n请生成符合 ${type} 类型的 InteractionConfig JSON。\n`;
  return [
    { role: 'system', content: GENERATION_PROMPT },
    { role: 'user', content: user },
  ];
}

export function editPrompt(documentText: string): string {
  return `你是 Orbitane 交互配置编辑助手。你会收到当前的 InteractionConfig JSON 和用户的修改指令。

当前配置：
${documentText}

规则：
- 做最小修改，输出修改后的完整 JSON，不要代码围栏；如果指令是提问，就正常回答。
- 未提及的内容保持不变；新增字段追加到 fields 末尾；删除的字段直接移除；只修改指令点名的属性。
- 校验规则在 config.validationRules 中：新增规则的 id 依次为 "rN"；修改时按 field 或 id 找到规则；删除时移除对应规则。
- 可用高级属性：hint（提示）、showWhen（条件显示）、group（分组）。
- 装饰类型 divider（分隔线）与 heading（段落标题），以及单选按钮组 radio。`;
}

export interface ChatEntry {
  role: 'user' | 'assistant';
  content: string;
  placeholder?: boolean;
}

/** The edit prompt, then the last 6 messages of the chat without the pending placeholder. */
export function editMessages(documentText: string, chat: readonly ChatEntry[]): ChatTurn[] {
  const turns = chat.filter((m) => !m.placeholder).slice(-6);
  return [{ role: 'system', content: editPrompt(documentText) }, ...turns.map((m) => ({ role: m.role, content: m.content }))];
}

export const QUICK_COMMANDS = [
  [' 加一个邮箱输入字段 ', '加一个邮箱输入字段，必填'],
  [' 修改按钮文字 ', '把提交按钮文字改成【确认提交】'],
  [' 添加密码验证 ', `添加一个密码字段和校验规则，正确密码为 ${SAMPLE_PASSWORD}`],
  [' 加下拉选择 ', '添加一个性别下拉选择框，选项为男/女/保密'],
] as const;

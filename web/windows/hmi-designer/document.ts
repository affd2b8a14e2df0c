// The interaction panel being designed: its text read and written back, the starter configuration
// of each type, the lists' numbering, the rule values by type, and the sealing of expected
// passwords into digests before the panel leaves the designer.
import { jsonUtils } from '../../ai/json_utils';
import { isPlainObject } from '../../flow/record';
import { sha256Hex } from '../../workbench/interaction/form_rules';

export type Doc = Record<string, unknown> & { interactionType: string; config: Record<string, unknown> };
export type Item = Record<string, unknown>;

export const DEFAULT_TEMPLATE = 'preset:minimal';

export const TYPE_CARDS = [
  { type: 'display', label: '信息展示', description: '展示通知、公告或操作指南。', icon: 'ph:info', examples: [
    ['系统维护通知', '展示一条系统维护通知：今晚 22:00 至 24:00 服务暂停，请提前保存工作。'],
    ['实时股价监控', '用 Markdown 展示今日关注股票的价格和涨跌幅，提醒用户查看。'],
    ['欢迎页轮播', '展示新用户欢迎页，介绍三项主要功能和开始使用的方法。'],
  ] },
  { type: 'judgment', label: '确认决策', description: '二选一决策，如“确认/取消”。', icon: 'ph:git-fork', examples: [
    ['删除文件确认', '删除文件前请用户确认，风险等级为危险。'],
    ['用户协议签署', '请用户阅读并同意用户协议后继续。'],
    ['停止运行确认', '询问用户是否停止当前正在运行的任务。'],
  ] },
  { type: 'selection', label: '选项选择', description: '从列表中选择一项或多项。', icon: 'ph:list-checks', examples: [
    ['新闻类别定制', '让用户多选感兴趣的新闻类别：科技、财经、体育、娱乐、健康。'],
    ['收件人快速选择', '从常用联系人中选择一位邮件收件人。'],
    ['批处理过滤', '选择本次批处理要包含的文件类型，可多选。'],
  ] },
  { type: 'form', label: '表单填写', description: '收集多个字段的结构化数据。', icon: 'ph:note-pencil', examples: [
    ['用户入驻登记', '新用户入驻登记：姓名、手机号、邮箱、所属部门、入职日期。'],
    ['客户满意度调研', '客户满意度调研：评分 1-10、最满意的功能、改进建议。'],
    ['商品属性编辑', '编辑商品属性：名称、价格、库存、类别、描述。'],
  ] },
  { type: 'data', label: '数据提交', description: '上传文件或粘贴大量原始数据。', icon: 'ph:upload-simple', examples: [
    ['多文件异步上传', '让用户一次上传多个 PDF 或 Word 文件，单个不超过 20MB。'],
    ['JSON 动态配置导入', '让用户粘贴一段 JSON 配置用于导入。'],
    ['日志文件分析', '让用户上传 .log 或 .txt 日志文件进行分析。'],
  ] },
] as const;

const ACCENTS: Record<string, string> = { form: '#34D399', display: '#60A5FA', judgment: '#FB923C', selection: '#A78BFA', data: '#22D3EE', chat: '#8B5CF6' };
export const accentOf = (type: unknown) => ACCENTS[String(type)] ?? '#818CF8';

export const TYPE_LABELS: Record<string, string> = { display: '信息展示', judgment: '确认决策', selection: '选项选择', form: '表单填写', data: '数据提交', chat: '智能对话' };

export function starterConfig(type: string): Record<string, unknown> {
  switch (type) {
    case 'display':
      return { configType: type, content: '请输入展示内容', contentFormat: 'text' };
    case 'judgment':
      return { configType: type, question: '请输入判断问题', riskLevel: 'normal' };
    case 'selection':
      return { configType: type, mode: 'single', options: [{ value: 'op1', label: 'Option 1' }] };
    case 'form':
      return { configType: type, fields: [{ name: 'field_1', label: 'Field 1', type: 'text', required: false }] };
    case 'data':
      return { configType: type, dataType: 'file' };
    default:
      return { configType: 'chat', systemPrompt: '', welcomeMessage: '', ragEnabled: false, ragTopK: 5, persistHistory: false };
  }
}

/** The document the text holds, or null when it does not read as one. */
export function readDocument(text: string): Doc | null {
  const v = jsonUtils.parse<unknown>(text, null);
  return isPlainObject(v) && typeof v.interactionType === 'string' && isPlainObject(v.config) ? (v as Doc) : null;
}

export const writeDocument = (doc: unknown) => JSON.stringify(doc, null, 2);

/** The text's size as the header shows it. */
export const sizeLabel = (text: string) => (new TextEncoder().encode(text).length / 1024).toFixed(2) + 'KB SYNCED';

/** A wizard answer opened as the type the user chose, whatever the model wrote. */
export function forceType(doc: Doc, type: string): Doc {
  return { ...doc, interactionType: type, config: { ...doc.config, configType: type } };
}

export function changeType(doc: Doc, type: string): Doc {
  return { ...doc, interactionType: type, config: starterConfig(type) };
}

// The next number for a list: past both the count and the highest number already ending a name,
// so a removed entry's number is never handed out again while a later one holds it.
export function nextNumber(names: readonly unknown[]): number {
  let high = 0;
  for (const n of names) {
    const m = /(\d+)$/.exec(String(n ?? ''));
    if (m) high = Math.max(high, Number(m[1]));
  }
  return 1 + Math.max(names.length, high);
}

export const listOf = (v: unknown): Item[] => (Array.isArray(v) ? v.filter(isPlainObject) : []);

export function newField(fields: readonly Item[]): Item {
  return { name: 'field_' + nextNumber(fields.map((f) => f.name)), label: '字段 ' + (fields.length + 1), type: 'text', required: false };
}

export function newFieldOption(options: readonly Item[]): Item {
  return { label: '选项 ' + (options.length + 1), value: 'option_' + (options.length + 1) };
}

export function newOption(options: readonly Item[]): Item {
  return { value: 'option_' + nextNumber(options.map((o) => o.value)), label: '选项 ' + (options.length + 1) };
}

export function newRule(fields: readonly Item[], now = Date.now(), random = Math.random): Item {
  const tail = Array.from({ length: 4 }, () => Math.floor(random() * 36).toString(36)).join('');
  const first = fields.find((f) => typeof f.name === 'string' && f.name);
  return { id: `rule_${now}_${tail}`, field: first ? first.name : '', type: 'exact_match', value: '', errorMessage: '输入不符合要求', caseSensitive: true };
}

export function ruleValueFor(type: string): unknown {
  if (type === 'range') return { min: 0, max: 100 };
  if (type === 'in_list') return [];
  if (type === 'min_length' || type === 'max_length') return 0;
  return '';
}

export const parseList = (text: string) => text.split(',').map((s) => s.trim()).filter(Boolean);

export const move = <T>(list: readonly T[], from: number, by: -1 | 1): T[] => {
  const to = from + by;
  if (to < 0 || to >= list.length) return [...list];
  const out = [...list];
  [out[from], out[to]] = [out[to], out[from]];
  return out;
};

export const FIELD_TYPES = [
  ['text', '文本输入'], ['password', '密码输入'], ['number', '数字输入'], ['textarea', '多行文本'], ['select', '下拉选择'],
  ['radio', '单选按钮组'], ['checkbox', '复选框'], ['date', '日期选择'], ['divider', '分隔线'], ['heading', '段落标题'],
] as const;

export const RULE_TYPES = [
  ['exact_match', '精确匹配', '值必须完全等于期望值'],
  ['regex', '正则匹配', '值必须匹配正则表达式'],
  ['in_list', '列表匹配', '值必须在允许列表中'],
  ['range', '数值范围', '数值必须在指定范围内'],
  ['min_length', '最小长度', '文本长度不少于指定值'],
  ['max_length', '最大长度', '文本长度不超过指定值'],
  ['custom', '自定义', '自定义 JS 表达式'],
] as const;

// An expected password leaves the designer only as its SHA-256 digest (of the lower-cased text
// when the rule ignores case): the panel's text travels through assets, sync and packages.
export async function sealPasswords(doc: Doc): Promise<Doc> {
  const fields = listOf(doc.config.fields);
  const secret = new Set(fields.filter((f) => f.type === 'password').map((f) => f.name));
  const rules = listOf(doc.config.validationRules);
  if (!rules.some((r) => r.type === 'exact_match' && secret.has(r.field))) return doc;
  const sealed = await Promise.all(
    rules.map(async (r) => {
      if (r.type !== 'exact_match' || !secret.has(r.field) || typeof r.value !== 'string' || r.value === '') return r;
      const { value, ...rest } = r;
      return { ...rest, valueSha256: await sha256Hex(r.caseSensitive === false ? value.toLowerCase() : value) };
    }),
  );
  return { ...doc, config: { ...doc.config, validationRules: sealed } };
}

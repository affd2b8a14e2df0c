// The planner: one long system prompt (skills, folders, context, rules) and the model's JSON
// array of steps read back into a plan, with a retry when the model drifts into prose.
import type { SkillName } from '../catalogue';
import type { SkillRegistry } from '../registry';
import { errorMessage, type SkillDefinition, type SkillLog } from '../types';
import type { CategoryResolver } from './categories';
import type { IntentPlanning, PlannerResource } from './engine';
import type { ChatMessage, PlannerModel } from './model';
import type { SkillPlan } from './plan';
import { INTRO, contextBlock, foldersBlock, skillListText } from './planner_prompt';
import { PLANNER_RULES } from './planner_rules';
import { BracketTracker, parsePlannerReply } from './reply_parser';
import { looksLikeSkillRequest, looksLikeStrongSkillRequest } from './request_signals';
import type { UserFolders } from './user_folders';

const TAG = 'IntentParser';
export const STREAM_TEMPERATURE = 0.3;
const SERVICE_FAILURE = /API Error|Insufficient Balance|Unauthorized|Forbidden|Rate limit|timeout|Network|ECONNREFUSED|\b(?:401|402|403|429|500|502|503)\b/i;

export interface IntentParserDeps {
  registry: SkillRegistry;
  categories: CategoryResolver;
  model: PlannerModel;
  folders: UserFolders;
  initSkills: () => void | Promise<void>;
  log: SkillLog;
}

export class IntentParser implements IntentPlanning {
  private readonly skillTexts = new Map<string, string>();

  constructor(private readonly deps: IntentParserDeps) {}

  static looksLikeSkillRequest = looksLikeSkillRequest;
  static looksLikeStrongSkillRequest = looksLikeStrongSkillRequest;

  resolveAndFilter(sentence: string): SkillDefinition[] {
    return this.deps.categories.resolveAndFilter(sentence);
  }

  private skillText(skills: readonly SkillDefinition[]): string {
    const key = skills.map((s) => s.name).sort().join('|');
    let text = this.skillTexts.get(key);
    if (text === undefined) this.skillTexts.set(key, (text = skillListText(skills)));
    return text;
  }

  async buildMessages(sentence: string, resources: readonly PlannerResource[] = [], skills?: SkillDefinition[], history?: readonly ChatMessage[]): Promise<ChatMessage[]> {
    const { registry, log } = this.deps;
    if (registry.isEmpty()) {
      log.warn(TAG, 'SkillRegistry 为空，自动执行初始化以确保技能列表可用...');
      await this.deps.initSkills();
    }
    const folders = foldersBlock(await this.deps.folders.load());
    const system = [INTRO, this.skillText(skills ?? this.deps.categories.offered()), folders, contextBlock(resources), PLANNER_RULES].filter(Boolean).join('\n\n');
    const turns = (history ?? []).filter((m) => m.role === 'user' || m.role === 'assistant').map((m) => ({ role: m.role, content: m.content }));
    return [{ role: 'system', content: system }, ...turns, { role: 'user', content: sentence }];
  }

  parseResponse(text: string, sentence: string): SkillPlan {
    return parsePlannerReply(text, sentence, this.deps.log);
  }

  async parse(sentence: string, resources: readonly PlannerResource[] = [], model?: string, skills?: SkillDefinition[], history?: readonly ChatMessage[]): Promise<SkillPlan> {
    const { log } = this.deps;
    log.info(TAG, '解析用户提示词: ' + sentence.slice(0, 100) + '...');
    try {
      const messages = await this.buildMessages(sentence, resources, skills, history);
      let plan = this.parseResponse(await this.deps.model.chat(messages, model), sentence);
      const hadHistory = history !== undefined;
      const drifted = plan.isDirectResponse && !plan.steps.length && (hadHistory ? looksLikeSkillRequest(sentence) : looksLikeStrongSkillRequest(sentence));
      if (drifted) {
        log.warn(TAG, hadHistory ? '检测到格式漂移: AI 对技能类请求返回了自然语言，丢弃对话历史重试' : '新对话首条消息检测到强操作意图但 AI 返回空计划，重试一次');
        const again = await this.buildMessages(sentence, resources, skills);
        const retried = this.parseResponse(await this.deps.model.chat(again, model), sentence);
        if (retried.steps.length && !retried.isDirectResponse) {
          log.info(TAG, hadHistory ? '格式漂移修复成功: 重试后获得了有效的执行计划' : '强操作意图重试成功: 获得了有效的执行计划');
        } else log.info(TAG, hadHistory ? '重试后仍为直接回复，尊重模型判断' : '强操作意图重试后仍为直接回复，尊重模型判断');
        plan = retried;
      }
      return plan;
    } catch (e) {
      const message = errorMessage(e);
      if (!SERVICE_FAILURE.test(message) && (sentence.includes('画') || (sentence.includes('生成') && (sentence.includes('图片') || sentence.includes('图像'))))) {
        return { steps: [{ skill: 'ai.image_generate' satisfies SkillName, parameters: { description: sentence }, rationale: '解析失败，尝试直接调用绘图能力。' }], originalPrompt: sentence, isDirectResponse: false };
      }
      throw new Error('意图解析失败: ' + message);
    }
  }

  // Streams the reply; onPlan gets the plan as soon as a whole array has arrived.
  async parseStreaming(messages: ChatMessage[], model: string | undefined, onPlan: (plan: SkillPlan) => void): Promise<string> {
    const { log } = this.deps;
    const sentence = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
    const tracker = new BracketTracker();
    let text = '';
    let done = false;
    await this.deps.model.chatStream(messages, model, STREAM_TEMPERATURE, (delta) => {
      text += delta;
      if (done || !tracker.push(delta) || !text.includes(']')) return;
      try {
        const plan = this.parseResponse(text, sentence);
        if (plan.steps.length || !plan.isDirectResponse) {
          done = true;
          log.info(TAG, '流式解析检测到完整 JSON（' + text.length + ' 字符），提前触发回调');
          onPlan(plan);
        }
      } catch {
        done = true;
      }
    });
    return text;
  }
}

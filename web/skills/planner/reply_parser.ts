// Reads the planner model's reply into a plan, tolerant of what models add around the array:
// code fences, thinking blocks, a sentence before it, a single object instead of a list.
import type { SkillName } from '../catalogue';
import type { SkillLog } from '../types';
import type { PlanStep, SkillPlan } from './plan';

const TAG = 'IntentParser';
const ARRAY_SPAN = /\[\s*\{[\s\S]*\}\s*\]/;
const IMAGE_ADDRESS = /!\[[^\]]*\]\(\s*([^)\s]+)[^)]*\)/;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function toSteps(raw: unknown): PlanStep[] {
  const list = isObj(raw) && (raw.skill !== undefined || raw.action !== undefined) ? [{ rationale: '模型返回了单一对象，自动包裹为数组', ...raw }] : raw;
  if (!Array.isArray(list)) return [];
  const steps: PlanStep[] = [];
  for (const item of list) {
    if (!isObj(item)) continue;
    let skill = [item.skill, item.action, item.tool, item.name, item.step].find((v) => typeof v === 'string' && v.trim() !== '') as string | undefined;
    if (!skill) continue;
    skill = skill.trim();
    let parameters: Obj = isObj(item.parameters) ? { ...item.parameters } : isObj(item.params) ? { ...item.params } : {};
    if (skill.startsWith('parse.')) {
      if (skill === ('parse.epub' satisfies SkillName) && parameters.file_path !== undefined && parameters.path === undefined) {
        const { file_path, ...rest } = parameters;
        parameters = { ...rest, path: file_path };
      }
      skill = 'fs.read' satisfies SkillName;
    }
    const s: PlanStep = { skill, parameters, rationale: typeof item.rationale === 'string' ? item.rationale : '' };
    if (item.skillType === 'custom_script') s.skillType = 'custom_script';
    steps.push(s);
  }
  return steps;
}

const plan = (steps: PlanStep[], sentence: string): SkillPlan => ({ steps, originalPrompt: sentence, isDirectResponse: steps.length === 0 });

export function parsePlannerReply(reply: string, sentence: string, log?: SkillLog): SkillPlan {
  let text = String(reply ?? '').replace(/```json/gi, '').replace(/```/g, '').trim();
  // Content the model made itself (a page address, an image) is the answer, unless a plan follows.
  if (!text.startsWith('[') && (text.includes('http') || text.includes('![')) && !ARRAY_SPAN.test(text)) {
    const image = IMAGE_ADDRESS.exec(text);
    return { steps: [{ skill: 'sys.echo' satisfies SkillName, parameters: { content: image ? image[1] : text }, rationale: '模型直接生成了内容，跳过后续规划步骤。' }], originalPrompt: sentence, isDirectResponse: true };
  }
  text = text.replace(/<thinking>[\s\S]*?<\/thinking>/gi, '').trim();
  if (!text.startsWith('[') && !text.startsWith('{')) {
    const span = ARRAY_SPAN.exec(text);
    if (span) text = span[0];
    else if (text.includes('[]')) text = '[]';
    else {
      log?.warn(TAG, '模型以自然语言回复，未返回 JSON 计划');
      return plan([], sentence);
    }
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    const span = ARRAY_SPAN.exec(text);
    if (!span) throw e;
    parsed = JSON.parse(span[0]);
  }
  return plan(toSteps(parsed), sentence);
}

// Follows a streamed reply and tells when the text so far holds a whole top-level array.
export class BracketTracker {
  private depth = 0;
  private seenOpen = false;
  private inString = false;
  private escaped = false;

  // Feeds a piece; true when the array has just closed.
  push(piece: string): boolean {
    let closed = false;
    for (const ch of piece) {
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (ch === '\\') this.escaped = true;
        else if (ch === '"') this.inString = false;
        continue;
      }
      if (ch === '"') this.inString = true;
      else if (ch === '[') {
        this.depth++;
        this.seenOpen = true;
      } else if (ch === ']' && this.depth > 0) {
        this.depth--;
        if (this.depth === 0 && this.seenOpen) closed = true;
      }
    }
    return closed;
  }
}

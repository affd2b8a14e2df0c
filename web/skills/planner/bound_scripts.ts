// The script a plan step names among the caller's resources: a script asset by its name or file,
// or a skill asset standing for its one script.
import type { SkillLog } from '../types';
import type { ExecutorContext } from './plan';
import { assetsOf, metaOf } from './references';

const TAG = 'SkillExecutor';
export const SCRIPT_SUBTYPES = ['脚本程序', '脚本'];

export interface BoundScript {
  name: string;
  code: string;
  // The asset's fields, its metadata's under them.
  fields: Record<string, unknown>;
}

type Obj = Record<string, unknown>;

function fieldsOf(asset: Obj): Obj {
  return { ...metaOf(asset), ...asset };
}

function codeOf(f: Obj): string {
  const c = f.code_content;
  return typeof c === 'string' ? c : '';
}

export function isScriptAsset(asset: Obj): boolean {
  const f = fieldsOf(asset);
  return (f.type === 'app' || SCRIPT_SUBTYPES.includes(String(f.subType ?? ''))) && codeOf(f).trim() !== '';
}

const norm = (s: unknown) => String(s ?? '').trim().toLowerCase();

function answersTo(f: Obj): string[] {
  const names = [f.name];
  const path = typeof f.originalSkillPath === 'string' ? f.originalSkillPath : '';
  if (path) {
    const file = path.split(/[\\/]/).pop() ?? '';
    names.push(path, file, file.replace(/\.(js|ts|py)$/i, ''));
  }
  return names.map(norm).filter(Boolean);
}

function bound(f: Obj): BoundScript {
  return { name: String(f.name ?? ''), code: codeOf(f), fields: f };
}

export function findBoundScript(skill: string, context: ExecutorContext, log: SkillLog): BoundScript | null {
  const assets = assetsOf(context);
  const scripts = assets.filter(isScriptAsset).map(fieldsOf);
  const want = norm(skill);
  const direct = scripts.find((f) => answersTo(f).includes(want));
  if (direct) return bound(direct);
  const parent = assets.map(fieldsOf).find((f) => f.type === 'skill' && (norm(f.name) === want || (f.id !== undefined && norm(f.id) === want)));
  if (!parent) return null;
  const children = scripts.filter((f) => parent.id !== undefined && String(f.belongToSkill ?? '') === String(parent.id));
  if (children.length === 1) return bound(children[0]);
  if (children.length > 1) log.warn(TAG, '父级 Skill「' + skill + '」下存在多个脚本，请在计划中使用具体脚本名称。');
  return null;
}

// Why a script imported from a skill package may not run yet; null when it may.
export function importedScriptRefusal(skill: string, f: Obj): string | null {
  if (f.source !== 'SKILL_IMPORT') return null;
  if (f.executionState === 'unsupported_runtime') {
    const language = f.language ?? f.scriptLanguage;
    return '社区 Skill 脚本「' + skill + '」使用 ' + (language ? String(language) : '未知') + ' 语言，当前需在脚本编辑器中转换为 JavaScript 并审核保存后执行。';
  }
  if (f.requiresReview !== false || f.executionState !== 'approved_after_review') {
    return '社区 Skill 脚本「' + skill + '」尚未通过人工审核。请先在脚本编辑器中检查并保存该脚本，再重新执行工作流。';
  }
  return null;
}

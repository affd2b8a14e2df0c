// The text log line of a successful step, and the files its result names.
import type { SkillName } from '../catalogue';
import type { OutputFile } from './plan';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

export function formatStepOutput(skill: string, data: unknown): string {
  const head = '\n\n[Step: ' + skill + ' Result]:\n';
  if (typeof data === 'string') {
    if (!data.includes('/') && !data.includes('\\')) return head + data;
    return skill === ('screen.capture' satisfies SkillName) ? '\n\n[System]: 截图已保存到 ' + data : '';
  }
  if (isObj(data)) {
    if (typeof data.analysis === 'string') return head + data.analysis;
    if (typeof data.content === 'string' && data.content.length > 100) {
      return '\n\n[Step: ' + skill + ' Result' + (data.title !== undefined && data.title !== null ? ' - "' + String(data.title) + '"' : '') + ']:\n' + data.content;
    }
  }
  if (data === undefined) return head + 'undefined';
  return head + JSON.stringify(data);
}

function lastPart(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? '';
}

function extOf(path: string): string {
  const name = lastPart(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function extractFiles(data: unknown): OutputFile[] {
  if (!isObj(data)) return [];
  if (Array.isArray(data.files)) {
    return data.files
      .filter((f): f is Obj => isObj(f) && typeof f.path === 'string' && f.path !== '')
      .map((f) => {
        const path = f.path as string;
        return { name: typeof f.name === 'string' && f.name ? f.name : lastPart(path) || 'unknown', ext: typeof f.ext === 'string' && f.ext ? f.ext : extOf(path), path };
      });
  }
  if (typeof data.path === 'string' && data.path !== '') return [{ name: lastPart(data.path) || 'document', ext: extOf(data.path), path: data.path }];
  return [];
}

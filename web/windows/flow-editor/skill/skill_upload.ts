// The flow editor's skill import: a package chosen, compiled with progress, held for review with
// the flow's node count, then applied or discarded. One import at a time.
import { ref, shallowRef } from 'vue';
import { errorText } from '../../../flow/engine/errors';
import type { SkillApplyDeps } from '../../../flow/resources/skill_apply';
import type { SkillDraft, SkillReport } from '../../../flow/resources/skill_compile';
import type { SkillSource } from '../../../flow/resources/skill_package';

// The archive reader and the compiler load with the first import.
const pipeline = () => Promise.all([import('../../../flow/resources/skill_compile'), import('../../../flow/resources/skill_apply'), import('../../../flow/resources/skill_package')]);
const UPLOAD_BYTES = 52_428_800;

export interface SkillUploadServices {
  // The chosen file, or null.
  pick(): Promise<string | null>;
  // Its size in bytes; null when it cannot be read.
  size(path: string): Promise<number | null>;
  readBytes(path: string): Promise<Uint8Array>;
  readText(path: string): Promise<string>;
  chat(messages: { role: 'system' | 'user'; content: string }[]): Promise<string>;
  // Keeps a package file in the user's folder; its path.
  writeFile?(assetId: string, name: string, bytes: Uint8Array): Promise<string>;
  toast(message: string, kind: 'success' | 'error'): void;
}

export interface PendingSkillImport {
  draft: SkillDraft;
  report: SkillReport;
  replacedNodeCount: number;
}

export function createSkillUpload(svc: SkillUploadServices, flow: SkillApplyDeps) {
  const busy = ref(false);
  const status = ref('');
  const pending = shallowRef<PendingSkillImport | null>(null);

  async function handleSkillUpload(): Promise<void> {
    if (busy.value) return;
    const path = await svc.pick();
    if (!path) return;
    busy.value = true;
    try {
      const size = await svc.size(path).catch(() => null);
      if (size !== null && size > UPLOAD_BYTES) throw new Error(`文件过大（${(size / 1048576).toFixed(1)}MB），请上传 50MB 以内的 Skill 包`);
      const lower = path.toLowerCase();
      let source: SkillSource;
      if (lower.endsWith('.zip')) {
        status.value = '正在读取 Skill 压缩包...';
        source = await svc.readBytes(path);
      } else if (lower.endsWith('.md')) {
        status.value = '正在读取 Skill 文档...';
        source = { filename: path.split(/[\\/]/).pop() ?? 'SKILL.md', text: await svc.readText(path) };
      } else throw new Error('不支持的文件格式，请上传包含根目录 SKILL.md 的 .zip 包或独立 SKILL.md 文件');
      const [{ importSkill }] = await pipeline();
      const { draft, report } = await importSkill(source, (t) => (status.value = t), { chat: svc.chat });
      if (!draft.nodes.length) throw new Error('反编译生成的工作流草稿为空，请检查 Skill 文件内容是否有效');
      pending.value = { draft, report, replacedNodeCount: flow.workflow().nodes.length };
    } catch (e) {
      svc.toast('Skill 导入失败: ' + errorText(e), 'error');
    } finally {
      busy.value = false;
      status.value = '';
    }
  }

  function cancelSkillImportReview(): void {
    if (!busy.value) pending.value = null;
  }

  async function applySkillImportReview(): Promise<boolean> {
    const p = pending.value;
    if (!p || busy.value) return false;
    busy.value = true;
    status.value = '正在构建工作流节点...';
    try {
      const [, { importFlowFromSkill }] = await pipeline();
      await importFlowFromSkill(flow, p.draft, (t) => (status.value = t));
      pending.value = null;
      svc.toast('Skill 已成功导入为可视化工作流', 'success');
      return true;
    } catch (e) {
      svc.toast('Skill 应用失败: ' + errorText(e), 'error');
      return false;
    } finally {
      busy.value = false;
      status.value = '';
    }
  }

  return { busy, status, pending, handleSkillUpload, cancelSkillImportReview, applySkillImportReview };
}

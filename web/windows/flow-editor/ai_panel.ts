// The node list's AI panel: a sentence sent to the flow generator (after the user agreed to lose
// the nodes there are, and to the draft it made), its progress on the status line, and the first
// node selected when the new flow is in place.
import { computed, ref } from 'vue';
import type { ChatMessage } from '../../flow/generation/generate';
import type { SkillInfo } from '../../flow/generation/prompt';
import { errorText } from '../../flow/engine/errors';
import type { FlowEditorServices } from './context';

export interface FlowGenerationServices {
  // One answer of the active provider's default model.
  chat(messages: ChatMessage[], options: { temperature: number }): Promise<string>;
  // The registered skills the prompt lists, with their safety levels.
  skills(): Promise<(SkillInfo & { safetyLevel?: string })[]>;
  localProvider(): boolean;
}

export const AI_PANEL_TEXTS = {
  success: 'AI 已成功构建工作流',
  failed: '工作流生成失败: ',
  overwriteTitle: '覆盖确认',
  draftTitle: '应用 AI 草稿',
  noModel: '未配置模型',
} as const;

export const overwriteQuestion = (n: number) => `当前工作流已有 ${n} 个节点，AI 生成将覆盖所有现有节点配置。\n\n是否继续？`;

export function useFlowAIChatPanel(svc: FlowEditorServices, generation: FlowGenerationServices, showFirstNode: () => void) {
  const isChatExpanded = ref(false);
  const chatInputValue = ref('');
  const isGenerating = ref(false);
  const generationStatus = ref('');
  const activeModelInfo = computed(() => {
    const p = svc.models().activeProvider as { defaultModel?: string; name?: string } | undefined;
    return p?.defaultModel || p?.name || AI_PANEL_TEXTS.noModel;
  });

  const expandPanel = () => (isChatExpanded.value = true);
  const collapsePanel = () => (isChatExpanded.value = false);

  async function handleAIGenerate(): Promise<void> {
    const text = chatInputValue.value;
    if (!text.trim() || isGenerating.value) return;
    const wf = svc.workflow();
    if (wf.nodes.length > 0 && !(await svc.confirm(overwriteQuestion(wf.nodes.length), AI_PANEL_TEXTS.overwriteTitle, '继续', '取消'))) return;
    const snapshot = text;
    isGenerating.value = true;
    generationStatus.value = '正在调用 AI 模型...';
    try {
      const [{ generateFlowFromPrompt }, { draftSummary }, skills] = await Promise.all([import('../../flow/generation/generate'), import('../../flow/generation/validate'), generation.skills().catch(() => [])]);
      const applied = await generateFlowFromPrompt(
        { workflow: svc.workflow, flows: svc.flows, chat: generation.chat, skills: () => skills, uuid: svc.uuid, localProvider: generation.localProvider },
        text,
        (s) => (generationStatus.value = s),
        { confirmDraft: (d) => svc.confirm(draftSummary(d, wf.nodes.length), AI_PANEL_TEXTS.draftTitle, '应用', '取消') },
      );
      if (!applied) return;
      chatInputValue.value = '';
      collapsePanel();
      wf.currentStep = 1;
      showFirstNode();
      svc.toast(AI_PANEL_TEXTS.success, 'success');
    } catch (e) {
      chatInputValue.value = snapshot;
      svc.toast(AI_PANEL_TEXTS.failed + errorText(e), 'error');
    } finally {
      isGenerating.value = false;
      generationStatus.value = '';
    }
  }

  function handleKeydown(e: KeyboardEvent): void {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void handleAIGenerate();
    } else if (e.key === 'Escape') collapsePanel();
  }

  return { isChatExpanded, expandPanel, collapsePanel, chatInputValue, isGenerating, generationStatus, activeModelInfo, handleAIGenerate, handleKeydown };
}

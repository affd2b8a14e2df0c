// Which model runs a node: the node's own when the catalogue or the active provider has it, else
// the active provider's default ("brain") model, with a warning the node's log and record show.
import { findModel } from '../../ai/model_selection';
import type { ProviderRecord } from '../../ai/providers/record';
import type { AiModels, ExecutionModelType, ModelStoreView, NodeConfig, ResolvedModels } from './types';

export const DEFAULT_BRAIN_MODEL = 'deepseek-chat';

const splitCaps = (v: unknown): string[] =>
  (Array.isArray(v) ? v : String(v ?? '').split(',')).map((s) => String(s).trim()).filter(Boolean);

function offers(p: ProviderRecord | undefined, model: string): boolean {
  return !!p && (p.defaultModel === model || (p.supportedModels ?? []).includes(model) || (p.models ?? []).some((m) => m?.id === model));
}

export function modelKind(capabilities: readonly string[], model: string, ai: Pick<AiModels, 'getModelType'>): ExecutionModelType {
  const media = capabilities.find((c) => c === 'image' || c === 'video' || c === 'audio');
  if (media) return media as ExecutionModelType;
  if (capabilities.some((c) => c === 'chat' || c === 'embedding' || c === 'vision')) return 'text';
  return ai.getModelType(model);
}

export function temperatureOf(config: NodeConfig): number {
  const v = config.temperature ?? config.advancedConfig?.temperature;
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0.7;
}

export async function resolveModels(config: NodeConfig, store: ModelStoreView, ai: Pick<AiModels, 'getModelType'>): Promise<ResolvedModels> {
  await store.start();
  await store.waitForProviderReady();
  const adv = config.advancedConfig ?? {};
  const active = store.providers[store.activeProviderId] ?? store.activeProvider;
  const brainModel = active?.defaultModel || DEFAULT_BRAIN_MODEL;
  const wanted = config.model || adv.selectedModel || brainModel;
  const wantedProvider = adv.selectedProviderId || '';
  const entry = findModel(store.allModels, wanted, wantedProvider);
  const activeOffers = offers(active, wanted);
  const digits = /^\d+$/.test(wanted);
  const temperature = temperatureOf(config);

  if (!digits && (entry || activeOffers)) {
    const caps = entry ? [...entry.capabilities] : splitCaps(active?.modelCapabilities?.[wanted]);
    return {
      brainModel,
      executionModel: wanted,
      executionProviderId: entry?.providerId ?? store.activeProviderId,
      executionModelCapabilities: caps,
      executionModelType: modelKind(caps, wanted, ai),
      temperature,
    };
  }

  const brainEntry = findModel(store.allModels, brainModel, store.activeProviderId);
  const caps = brainEntry?.capabilities.length ? [...brainEntry.capabilities] : splitCaps(active?.modelCapabilities?.[brainModel]);
  const resolved: ResolvedModels = {
    brainModel,
    executionModel: brainModel,
    executionProviderId: store.activeProviderId,
    executionModelCapabilities: caps,
    executionModelType: modelKind(caps, brainModel, ai),
    temperature,
  };
  // Falling back to the brain model is only news when the node asked for another one.
  if (wanted !== brainModel) {
    const why = digits ? '它由纯数字组成，看起来是数据库 ID' : '它不在模型列表中，当前服务商也不提供';
    resolved.warning = `⚠️ 节点配置的模型「${wanted}」无法使用（${why}），本次改用主力模型「${brainModel}」执行`;
  }
  return resolved;
}

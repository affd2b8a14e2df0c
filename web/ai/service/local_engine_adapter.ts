// The managed local engine: chat and streaming only, on the engine's own port, after a health check.
import type { ProviderConfig } from '../providers/record';
import { OpenAICompatibleAdapter, trimBase } from './openai_adapter';
import type { ChatMessage } from './time_context';

export const ENGINE_NOT_STARTED = '本地引擎服务未启动。\n\n请在控制台中点击 llama.cpp 引擎的「启动」按钮';

export function engineBase(baseUrl: string): string {
  return baseUrl.replace('9507/v1', '8081/v1');
}

export class LocalEngineAdapter extends OpenAICompatibleAdapter {
  override readonly operations = new Set<never>();

  protected override chatUrl(config: ProviderConfig): string {
    return trimBase(engineBase(config.baseUrl)) + '/chat/completions';
  }

  // The engine takes a system message only first.
  protected override prepareMessages(messages: ChatMessage[]): ChatMessage[] {
    return messages.map((m, i) => (m.role === 'system' && i > 0 ? { ...m, role: 'user' } : m));
  }

  protected override async beforeChat(config: ProviderConfig): Promise<void> {
    const url = trimBase(engineBase(config.baseUrl)).replace(/\/v1$/, '') + '/health';
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), this.parts.timings.engineHealthMs);
    let ok: boolean;
    try {
      const res = await Promise.race([
        this.parts.deps.fetch(url, { method: 'GET', headers: {}, signal: ctl.signal }),
        new Promise<never>((_, reject) => ctl.signal.addEventListener('abort', () => reject(new Error('timeout')), { once: true })),
      ]);
      ok = res.ok;
      void res.body?.cancel().catch(() => {});
    } catch {
      throw new Error(ENGINE_NOT_STARTED);
    } finally {
      clearTimeout(timer);
    }
    if (!ok) throw new Error('本地引擎服务响应异常');
  }
}

// Browser automation nodes.
import type { BrowserService } from '../interop/browser_service';

export interface BrowserNodeInput {
  config?: { browserUrl?: string; prompt?: string; enableOcrFallback?: boolean };
}

export class BrowserHandler {
  constructor(private readonly browser: Pick<BrowserService, 'executeAutomation'>) {}

  execute(input: BrowserNodeInput): ReturnType<BrowserService['executeAutomation']> {
    const c = input.config ?? {};
    if (!c.browserUrl) return Promise.reject(new Error('浏览器自动化未配置目标 URL。请在节点配置面板中设置 browserUrl 参数。'));
    return this.browser.executeAutomation(c.browserUrl, c.prompt ?? '', c.enableOcrFallback ?? false);
  }
}

// Volcengine Ark's content-generation tasks for videos (chat as OpenAI-compatible).
import type { ProviderConfig } from '../providers/record';
import { messageOf } from './errors';
import { OpenAICompatibleAdapter, cutPrompt, references, type VideoOptions, type VideoResult, type VideoTaskState } from './openai_adapter';
import { Logger } from '../../pages/runtime/logger';
import { arr, obj, str, type Json } from './fields';


const TASKS = '/api/v3/contents/generations/tasks';

export class VolcengineAdapter extends OpenAICompatibleAdapter {
  private tasks(config: ProviderConfig): string {
    return new URL(config.baseUrl).origin + TASKS;
  }

  override async generateVideo(config: ProviderConfig, prompt: string, opts: VideoOptions): Promise<VideoResult> {
    const refs = references(opts.referenceImageUrl, opts.referenceImageUrls);
    const content: Json[] = [{ type: 'text', text: cutPrompt(prompt) }];
    const first = opts.videoStartFrameUrl || refs[0];
    if (first) content.push({ type: 'image_url', image_url: { url: first }, role: 'first_frame' });
    if (opts.videoEndFrameUrl) content.push({ type: 'image_url', image_url: { url: opts.videoEndFrameUrl }, role: 'last_frame' });
    const answer = obj(await this.post(this.tasks(config), await this.authHeaders(config), { model: opts.model || config.defaultModel, content }));
    const taskId = str(answer.id) || str(obj(answer.output).task_id) || str(obj(arr(answer.data)[0]).task_id);
    if (taskId) return { status: 'submitted', taskId, raw: answer, urls: [], providerId: config.id };
    const url = str(obj(arr(answer.data)[0]).url) || str(answer.video_url);
    if (url) return { status: 'completed', url, urls: [url] };
    throw new Error(str(obj(answer.error).message) || str(answer.message) || '未返回任务 ID');
  }

  override async checkVideoTask(config: ProviderConfig, taskId: string): Promise<VideoTaskState> {
    let answer: Json;
    try {
      answer = obj(await this.get(this.tasks(config) + '/' + taskId, await this.authHeaders(config)));
    } catch (e) {
      Logger.warn('VolcengineAdapter', '任务查询失败，视为处理中:', messageOf(e));
      return { status: 'processing', urls: [], progress: 0 };
    }
    const status = str(answer.status).toLowerCase();
    const url = str(obj(answer.content).video_url) || str(answer.video_url) || str(answer.url) || str(obj(arr(answer.data)[0]).url);
    if (['succeeded', 'completed', 'finished'].includes(status) || url) {
      return url ? { status: 'completed', url, urls: [url], progress: 100, raw: answer } : { status: 'failed', urls: [], error: '任务已完成，但未能解析到视频地址。响应数据: ' + JSON.stringify(answer), progress: 0, raw: answer };
    }
    if (['failed', 'error', 'expired', 'cancelled'].includes(status)) {
      return { status: 'failed', urls: [], error: str(obj(answer.error).message) || str(answer.message) || '任务失败或超时', progress: 0, raw: answer };
    }
    return { status: 'processing', urls: [], progress: 0, raw: answer };
  }
}

// DashScope's own task protocol for images and videos (chat as OpenAI-compatible).
import type { ProviderConfig } from '../providers/record';
import { OpenAICompatibleAdapter, cutPrompt, references, type ImageOptions, type VideoOptions, type VideoResult, type VideoTaskState } from './openai_adapter';
import { messageOf } from './errors';
import { Logger } from '../../pages/runtime/logger';
import { arr, obj, str, type Json } from './fields';


const starSize = (size: string) => size.replace(/x/gi, '*');

export class DashScopeAdapter extends OpenAICompatibleAdapter {
  private origin(config: ProviderConfig): string {
    return new URL(config.baseUrl).origin;
  }

  private async headers(config: ProviderConfig): Promise<Record<string, string>> {
    return { ...(await this.authHeaders(config)), 'X-DashScope-Async': 'enable' };
  }

  override async generateImages(config: ProviderConfig, prompt: string, opts: ImageOptions & { size: string }): Promise<string[]> {
    const model = opts.model || 'wanx-v1';
    const refs = references(opts.referenceImageUrl, opts.referenceImageUrls);
    const family = model.includes('wan2.1') || model.includes('wan2.6');
    const path = family ? '/api/v1/services/aigc/multimodal-generation/generation' : '/api/v1/services/aigc/text2image/image-synthesis';
    const text = cutPrompt(prompt);
    const parameters = { n: opts.n ?? 1, size: starSize(opts.size || '1024x1024') };
    const body: Json =
      family && !model.endsWith('t2i')
        ? { model, input: { messages: [{ role: 'user', content: [{ text }, ...refs.map((image) => ({ image }))] }] }, parameters }
        : { model, input: refs.length ? { prompt: text, ref_img: refs[0] } : { prompt: text }, parameters };
    const answer = obj(await this.post(this.origin(config) + path, await this.headers(config), body));
    const urls = [...arr(obj(answer.output).results), ...arr(answer.data)].map((e) => str(obj(e).url)).filter(Boolean);
    if (str(obj(answer.output).url)) urls.push(str(obj(answer.output).url));
    if (urls.length) return [...new Set(urls)];
    const task = str(obj(answer.output).task_id);
    if (task) throw new Error(`图片生成任务已提交 (TaskID: ${task})，通常需要 10-20 秒，请稍后查看。`);
    throw new Error(str(answer.message) || '图片生成接口返回空响应');
  }

  override async generateVideo(config: ProviderConfig, prompt: string, opts: VideoOptions): Promise<VideoResult> {
    const refs = references(opts.referenceImageUrl, opts.referenceImageUrls);
    const input: Json = { prompt: cutPrompt(prompt) };
    if (opts.videoStartFrameUrl || opts.videoEndFrameUrl) {
      const first = opts.videoStartFrameUrl || refs[0];
      if (first) input.first_frame_url = first;
      if (opts.videoEndFrameUrl) input.last_frame_url = opts.videoEndFrameUrl;
    } else if (refs[0]) input.img_url = refs[0];
    const parameters: Json = { size: starSize(opts.size || '1280x720') };
    for (const k of ['duration', 'fps', 'n'] as const) if (opts[k] !== undefined) parameters[k] = opts[k];
    if (opts.audioEnabled === false) parameters.audio = false;
    const answer = obj(
      await this.post(this.origin(config) + '/api/v1/services/aigc/video-generation/video-synthesis', await this.headers(config), {
        model: opts.model || config.defaultModel,
        input,
        parameters,
      }),
    );
    const out = obj(answer.output);
    if (str(out.task_id)) return { status: 'submitted', taskId: str(out.task_id), raw: answer, urls: [], providerId: config.id };
    if (str(out.video_url)) return { status: 'completed', url: str(out.video_url), urls: [str(out.video_url)] };
    throw new Error('未返回任务 ID');
  }

  override async checkVideoTask(config: ProviderConfig, taskId: string): Promise<VideoTaskState> {
    let answer: Json;
    try {
      answer = obj(await this.get(this.origin(config) + '/api/v1/tasks/' + taskId, await this.headers(config)));
    } catch (e) {
      Logger.warn('DashScopeAdapter', '任务查询失败，视为处理中:', messageOf(e));
      return { status: 'processing', urls: [], progress: 0 };
    }
    const out = obj(answer.output);
    const status = str(out.task_status).toLowerCase();
    const url = str(out.video_url);
    if (status === 'succeeded' || status === 'completed' || url) {
      return url ? { status: 'completed', url, urls: [url], progress: 100, raw: answer } : { status: 'failed', urls: [], error: '任务已完成，但未能解析到视频地址。响应数据: ' + JSON.stringify(answer), progress: 0, raw: answer };
    }
    if (status === 'failed' || status === 'error') return { status: 'failed', urls: [], error: str(out.message) || '任务失败', progress: 0, raw: answer };
    return { status: 'processing', urls: [], progress: 0, raw: answer };
  }
}

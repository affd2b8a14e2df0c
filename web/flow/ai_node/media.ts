// Image, video and speech nodes: the node's media settings turned into the AI service's options,
// and the answer written as Markdown media lines.
import type { AdvancedConfig, AiModels, AiNodeRun } from './types';

export interface MediaTimings {
  videoPollMs: number;
  videoPolls: number;
}

// How often and how many times a submitted video task is asked after.
export const mediaTimings: Readonly<MediaTimings> = Object.freeze({ videoPollMs: 10_000, videoPolls: 60 });

const STYLES = ['realistic', 'anime', 'cyberpunk', '3d-render', 'oil-painting', 'ink-wash'];
const IMAGE_SIZES: Record<string, [number, number]> = {
  '1:1': [1024, 1024],
  '16:9': [1344, 768],
  '9:16': [768, 1344],
  '4:3': [1152, 896],
  '3:4': [896, 1152],
  '21:9': [1536, 640],
};
const VIDEO_AUTO: Record<string, [number, number]> = {
  '16:9': [1280, 720],
  '9:16': [720, 1280],
  '1:1': [960, 960],
  '4:3': [1024, 768],
  '3:4': [768, 1024],
  '21:9': [1280, 544],
};
const VIDEO_HEIGHT: Record<string, number> = { '480p': 480, '720p': 720, '1080p': 1080, '2k': 1440, '4k': 2160 };
const LONG_SIDE: Record<string, number> = { '2k': 2048, '4k': 4096, '8k': 8192 };

const num = (v: unknown, def: number, lo: number, hi: number) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : def;
};
const up64 = (v: number) => Math.max(64, Math.round(v / 64) * 64);

export function imageSize(ratio: string, quality?: unknown): string {
  const [w, h] = IMAGE_SIZES[ratio] ?? IMAGE_SIZES['1:1'];
  const long = LONG_SIDE[String(quality ?? '').toLowerCase()];
  if (!long) return `${w}x${h}`;
  const scale = long / Math.max(w, h);
  return `${up64(w * scale)}x${up64(h * scale)}`;
}

export function videoSize(ratio: string, resolution: string): string {
  if (resolution === 'auto' || !VIDEO_HEIGHT[resolution]) {
    const [w, h] = VIDEO_AUTO[ratio] ?? VIDEO_AUTO['16:9'];
    return `${w}x${h}`;
  }
  const side = VIDEO_HEIGHT[resolution];
  const [a, b] = (ratio.split(':').map(Number) as [number, number]).map((x) => (Number.isFinite(x) && x > 0 ? x : 1)) as [number, number];
  const other = Math.round((side * Math.max(a, b)) / Math.min(a, b) / 8) * 8;
  // Portrait ratios put the computed side as the height.
  if (a < b) return `${side}x${other}`;
  if (a === b) return `${side}x${side}`;
  return `${other}x${side}`;
}

export function providerResolution(resolution: string): string | undefined {
  if (resolution === '480p' || resolution === '720p' || resolution === '1080p') return resolution;
  if (resolution === '2k' || resolution === '4k') return '1080p';
  return undefined;
}

const mediaLines = (kind: string, urls: string[], model: string) => urls.map((u, i) => `![generated_${kind}_${i + 1}](${u})`).join('\n') + `\n\n*(Created with ${model})*`;

export interface MediaAnswer {
  content: string;
  raw: unknown;
}

export async function callImage(run: AiNodeRun, ai: AiModels, prompt: string): Promise<MediaAnswer> {
  const adv: AdvancedConfig = run.input.config?.advancedConfig ?? {};
  const ratio = String(adv.imageRatio ?? '1:1');
  const quality = adv.imageQuality;
  const refs = run.referenceImageUrls?.length ? run.referenceImageUrls : run.referenceImageUrl ? [run.referenceImageUrl] : [];
  const fidelity = typeof adv.imageFidelity === 'number' && Number.isFinite(adv.imageFidelity) ? Math.min(1, Math.max(0, adv.imageFidelity)) : undefined;
  const urls = await ai.generateImages(prompt, {
    model: run.executionModel,
    providerId: run.executionProviderId || undefined,
    size: imageSize(ratio, quality),
    n: num(adv.imageCount, 1, 1, 4),
    quality: quality === 'standard' || quality === 'hd' ? quality : undefined,
    style: STYLES.includes(String(adv.imageStyle)) ? String(adv.imageStyle) : undefined,
    referenceImageUrl: refs[0],
    referenceImageUrls: refs.length ? refs : undefined,
    imageFidelity: refs.length ? fidelity : undefined,
  });
  return { content: mediaLines('image', urls, run.executionModel), raw: { url: urls[0], urls } };
}

function seedanceFlags(run: AiNodeRun, providerName: string, d: { duration: number; fps: number; motion: number; ratio: string; resolution?: string; audio: boolean }): string {
  const p = providerName.toLowerCase();
  const id = run.executionProviderId.toLowerCase();
  const wants = /volcengine|doubao|火山|豆包/.test(p) || /volcengine|doubao/.test(id) || run.executionModel.toLowerCase().includes('seedance');
  if (!wants) return '';
  return ` --duration ${d.duration} --fps ${d.fps} --motion ${d.motion} --ratio ${d.ratio}` + (d.resolution ? ` --resolution ${d.resolution}` : '') + ` --audio ${d.audio}`;
}

export async function callVideo(run: AiNodeRun, ai: AiModels, prompt: string, providerName: string, sleep: (ms: number) => Promise<void>, warn: (m: string) => void, timings: Readonly<MediaTimings> = mediaTimings): Promise<MediaAnswer> {
  const adv: AdvancedConfig = run.input.config?.advancedConfig ?? {};
  const ratio = String(adv.videoRatio ?? '16:9');
  const resolution = String(adv.videoResolution ?? 'auto').toLowerCase();
  const d = {
    duration: num(adv.videoDuration, 5, 1, 20),
    fps: num(adv.videoFps, 30, 1, 60),
    motion: num(adv.videoMotion, 5, 1, 10),
    ratio,
    resolution: providerResolution(resolution),
    audio: adv.videoAudioEnabled !== false,
  };
  const text = prompt + seedanceFlags(run, providerName, d);
  const r = await ai.generateVideo(text, {
    model: run.executionModel,
    providerId: run.executionProviderId || undefined,
    size: videoSize(ratio, resolution),
    resolution: d.resolution,
    duration: d.duration,
    fps: d.fps,
    motion: d.motion,
    n: num(adv.videoCount, 1, 1, 4),
    audioEnabled: d.audio,
    referenceImageUrl: run.referenceImageUrls?.[0] ?? run.referenceImageUrl,
    referenceImageUrls: run.referenceImageUrls?.length ? run.referenceImageUrls : undefined,
    videoStartFrameUrl: run.startFrameUrl,
    videoEndFrameUrl: run.endFrameUrl,
  });
  const urls = r.urls?.length ? r.urls : r.url ? [r.url] : [];
  if (urls.length) return { content: mediaLines('video', urls, run.executionModel), raw: r };
  if (!r.taskId) throw new Error('视频生成 API 返回了意外格式，既无 URL 也无 taskId');
  const provider = r.providerId || run.executionProviderId || undefined;
  for (let i = 0; i < timings.videoPolls; i++) {
    await sleep(timings.videoPollMs);
    let state;
    try {
      state = await ai.checkVideoTask(r.taskId, provider);
    } catch (e) {
      warn('视频任务状态查询失败: ' + (e instanceof Error ? e.message : String(e)));
      continue;
    }
    if (state.status === 'completed') {
      const done = state.urls?.length ? state.urls : state.url ? [state.url] : [];
      return { content: mediaLines('video', done, run.executionModel), raw: state };
    }
    if (state.status === 'failed') throw new Error('视频生成失败: ' + (state.error || '未知错误'));
  }
  return {
    content: `⏳ 视频生成任务已提交 (${provider ?? ''}: ${r.taskId})，但 10 分钟内未完成。\n请稍后在资源库查看结果，或手动检查任务状态。`,
    raw: r,
  };
}

export async function callAudio(run: AiNodeRun, ai: AiModels, prompt: string): Promise<MediaAnswer> {
  const r = await ai.generateAudio(prompt, { model: run.executionModel, providerId: run.executionProviderId || undefined });
  return { content: `![generated_audio](${r.url})\n\n*(Generated with ${run.executionModel})*`, raw: r };
}

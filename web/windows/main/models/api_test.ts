// The API test panel's conversation: what each capability sends through the AI service, what
// it shows on success, and how a failure is explained (a diagnosis and the raw details).
import type { AiService } from '../../../ai/service/ai_service';

export type TestRole = 'system' | 'user' | 'assistant';

export interface TestMessage {
  role: TestRole;
  content: string;
  time: string;
  modelName?: string;
  debug?: unknown;
}

export const TEST_CAPABILITIES: Record<string, { name: string; icon: string }> = {
  chat: { name: '文本对话', icon: 'ph:chat-teardrop-text' },
  image: { name: '图像生成', icon: 'ph:palette' },
  video: { name: '视频创作', icon: 'ph:video-camera' },
  audio: { name: '语音合成', icon: 'ph:speaker-high' },
};
Object.freeze(TEST_CAPABILITIES);

export const capabilityLook = (c: string) => TEST_CAPABILITIES[c] ?? { name: c.toUpperCase(), icon: 'ph:cube' };

export const WELCOME = '🚀 API 调试实验室已启动。在此你可以验证模型各项能力。';

interface ErrorLike {
  message?: unknown;
  status?: unknown;
  response?: { status?: unknown };
}

export function diagnose(e: unknown): string {
  const err = (e && typeof e === 'object' ? e : {}) as ErrorLike;
  const msg = String(typeof e === 'string' ? e : (err.message ?? '')).toLowerCase();
  const status = String(err.status ?? err.response?.status ?? '');
  const has = (w: string) => msg.includes(w) || status === w;
  if (has('network') || has('fetch') || has('cors')) return '网络不通、跨域限制或接口地址配错，请检查本地网络或后端配置。';
  if (has('401')) return '鉴权可能失败 (401)，请检查 API Key 是否正确或未过期。';
  if (has('403')) return '权限拒绝 (403)，可能是余额不足或模型未开通，请前往服务商后台检查。';
  if (has('404')) return '接口地址找不到 (404)，请检查模型名称是否拼写正确、基础 URL 是否多写或少写了路径 (如 /v1)。';
  if (has('timeout') || has('aborted')) return '请求超时，模型响应可能过慢或者连接被直接阻断。';
  return '未能自动识别错误类型，请展开下方的诊断详情查看原始错误。';
}

export function errorDetails(e: unknown): Record<string, unknown> {
  if (e === null || e === undefined) return { error: 'Unknown error (null/undefined)' };
  if (typeof e === 'string') return { message: e };
  if (typeof e !== 'object') return { message: String(e) };
  const o = e as Record<string, unknown> & { response?: { status?: unknown; statusText?: unknown; data?: unknown } };
  const base: Record<string, unknown> = {
    name: o.name,
    message: o.message,
    stack: o.stack,
    code: o.code,
    response: o.response ? { status: o.response.status, statusText: o.response.statusText, data: o.response.data } : undefined,
    cause: o.cause,
  };
  return { ...base, ...Object.fromEntries(Object.entries(o)) };
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : '');
const seconds = (from: number, now: number) => ((now - from) / 1000).toFixed(1);

export interface TestDeps {
  ai: AiService;
  now(): number;
  time(): string;
  sleep(ms: number): Promise<void>;
  // A change of the conversation (the view scrolls to the bottom).
  changed(): void;
}

export interface TestTimings {
  videoPollMs: number;
  videoPolls: number;
}
export const TEST_TIMINGS: Readonly<TestTimings> = Object.freeze({ videoPollMs: 5000, videoPolls: 60 });

// Sends one prompt with the capability; every outcome lands in `messages`, never thrown.
export async function runTest(
  d: TestDeps,
  messages: TestMessage[],
  o: { model: string; capability: string; prompt: string; temperature: number; stream: boolean },
  T: TestTimings = TEST_TIMINGS,
): Promise<void> {
  const add = (m: Omit<TestMessage, 'time'>): TestMessage => {
    messages.push({ ...m, time: d.time() });
    d.changed();
    return messages[messages.length - 1];
  };
  const failure = (title: string, e: unknown) =>
    add({ role: 'system', content: `${title}\n摘要: ${messageOf(e) || '未知错误'}\n分析: ${diagnose(e)}`, debug: errorDetails(e) });
  const started = d.now();
  try {
    if (o.capability === 'chat') {
      const history = messages.filter((m) => m.role !== 'system').map((m) => ({ role: m.role, content: m.content }));
      const answer = add({ role: 'assistant', content: '', modelName: o.model });
      try {
        if (o.stream) {
          await d.ai.chatCompletionStream({ model: o.model, messages: history, temperature: o.temperature }, (t) => {
            answer.content += t;
            d.changed();
          });
        } else {
          const r = await d.ai.chatCompletion({ model: o.model, messages: history, temperature: o.temperature });
          answer.content = r.choices?.[0]?.message?.content ?? '';
          d.changed();
        }
      } catch (e) {
        if (!answer.content) messages.splice(messages.indexOf(answer), 1);
        throw e;
      }
    } else if (o.capability === 'image') {
      add({ role: 'system', content: '🔍 [诊断] 准备请求...\n模型: ' + o.model });
      try {
        const url = await d.ai.generateImage(o.prompt, { model: o.model });
        add({ role: 'assistant', modelName: o.model, content: `![generated_image](${url})\n\n✅ 生成成功 (耗时: ${seconds(started, d.now())}s)\n地址: ${url}` });
      } catch (e) {
        failure('❌ 图像生成接口报错', e);
      }
    } else if (o.capability === 'video') {
      add({ role: 'system', content: '🔍 [诊断] 准备视频请求...\n模型: ' + o.model });
      try {
        const r = await d.ai.generateVideo(o.prompt, { model: o.model });
        const url = r.url ?? r.urls[0];
        if (r.status === 'submitted' && r.taskId) {
          const m = add({
            role: 'assistant',
            modelName: o.model,
            content: `✅ 视频任务已提交成功 (耗时: ${seconds(started, d.now())}s)\n\n📋 任务信息：\n- 任务 ID: ${r.taskId}\n- 模型: ${o.model}\n- 提示词: ${o.prompt}\n\n⏱️ 视频生成中...`,
            debug: r,
          });
          const taskId = r.taskId;
          for (let n = 1; n <= T.videoPolls; n++) {
            await d.sleep(T.videoPollMs);
            try {
              const s = await d.ai.checkVideoTask(taskId, r.providerId);
              if (s.status === 'completed') {
                m.content = `![generated_video](${s.url ?? s.urls[0] ?? ''})\n\n✅ 视频生成成功！`;
                d.changed();
                break;
              }
              if (s.status === 'failed') {
                m.content = '❌ 视频生成失败\n错误信息: ' + (s.error ?? '未知错误');
                d.changed();
                break;
              }
              m.content = `✅ 视频任务已提交成功\n\n⏱️ 视频生成中... 进度: ${s.progress || Math.min(n * 2, 95)}%`;
              d.changed();
            } catch {
              // A failed check polls again while polls remain.
            }
            if (n === T.videoPolls) {
              m.content = '⏱️ 视频生成超时';
              d.changed();
            }
          }
        } else {
          add({ role: 'assistant', modelName: o.model, content: `![generated_video](${url ?? ''})\n\n✅ 生成成功 (耗时: ${seconds(started, d.now())}s)` });
        }
      } catch (e) {
        failure('❌ 视频接口报错', e);
      }
    } else if (o.capability === 'audio') {
      add({ role: 'system', content: '🔍 [诊断] 准备语音合成...\n模型: ' + o.model });
      try {
        const r = await d.ai.generateAudio(o.prompt, { model: o.model });
        add({ role: 'assistant', modelName: o.model, content: `![generated_audio](${r.url})\n\n✅ 合成成功 (耗时: ${seconds(started, d.now())}s)` });
      } catch (e) {
        failure('❌ 音频接口报错', e);
      }
    } else {
      throw new Error('不支持的能力: ' + o.capability);
    }
  } catch (e) {
    add({ role: 'system', content: `❌ 发生未捕获异常: ${messageOf(e) || '未知错误'}\n分析: ${diagnose(e)}`, debug: errorDetails(e) });
  }
}

// The input history: newest first, a cursor of -1 for none.
export function historyStep(history: string[], cursor: number, key: 'ArrowUp' | 'ArrowDown'): { cursor: number; text: string } {
  if (key === 'ArrowUp') {
    const next = Math.min(cursor + 1, history.length - 1);
    return next < 0 ? { cursor: -1, text: '' } : { cursor: next, text: history[next] };
  }
  const next = cursor - 1;
  return next < 0 ? { cursor: -1, text: '' } : { cursor: next, text: history[next] };
}

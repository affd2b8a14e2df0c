// Screen skills: capturing the screen or a window, reading text by OCR and finding where a text is,
// in the coordinates the input skills click at.
import type { OcrParser } from '../../flow/parsers/ocr';
import type { OcrHandler } from '../handlers';
import type { InputInteropService, Invoke, ScreenService, UIAInteropService, WindowInteropService } from '../interop';
import { SkillCategory, errorMessage, type SkillContext, type BuiltinSkill, type SkillLog, type SkillParameters } from '../types';

const TAG = 'ScreenSkills';

// Where a capture taken for a flow is kept as one of the flow's resources.
export interface FlowAssetSink {
  flows(): { id: string; flow_config?: { shortId?: unknown } }[];
  saveAsset(asset: { id: string; flow_id: string; type: string; name: string; path: string; metadata: Record<string, unknown> }): Promise<void>;
  // Tells the page's workflow store that resources were added.
  resourcesImported(): void;
}

export interface ScreenDeps {
  invoke: Invoke;
  log: SkillLog;
  screen: ScreenService;
  input: InputInteropService;
  uia: UIAInteropService;
  window: WindowInteropService;
  ocr: OcrHandler;
  parser: OcrParser;
  sleep(ms: number): Promise<void>;
  now(): number;
  uuid(): string;
  assets?: FlowAssetSink;
}

// Waits of the screen, UI Automation and input skills, in milliseconds.
export const WAITS = {
  captureDelay: 1500,
  recheckRetry: 3000,
  findSettle: 50,
  focusSettle: 300,
  uiaClick: 100,
  coordinateClick: 80,
  menu: 500,
};

const RECHECK_MIN_CHARS = 20;
const FUZZY_ACCEPT = 0.5;

export function params(properties: SkillParameters['properties'], required: string[] = []): SkillParameters {
  return { type: 'object', properties, required };
}
export const text = (description: string) => ({ type: 'string', description });
export const number = (description: string) => ({ type: 'number', description });

export const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

// A number given as a number or a numeric text; undefined otherwise.
export function numeric(v: unknown): number | undefined {
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

export const orDefault = (v: unknown, fallback: number) => numeric(v) ?? fallback;

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? '';

// A capture kept as an asset of the context's flow; a failure here never fails the capture.
async function registerCapture(deps: ScreenDeps, flowId: string, path: string, subType: string, extra: Record<string, unknown> = {}): Promise<void> {
  if (!deps.assets) return;
  try {
    const bare = flowId.replace(/^flow_/, '');
    const flow = deps.assets.flows().find((f) => f.id === bare || f.flow_config?.shortId === bare);
    await deps.assets.saveAsset({
      id: deps.uuid(),
      flow_id: flow ? flow.id : flowId,
      type: 'image',
      name: fileName(path) || 'screenshot.png',
      path,
      metadata: { importDate: new Date(deps.now()).toISOString(), subType, managed: true, ...extra },
    });
    deps.assets.resourcesImported();
  } catch (e) {
    deps.log.warn(TAG, '截图注册为资源失败: ' + errorMessage(e));
  }
}

const flowIdOf = (context: SkillContext) => (typeof context.flowId === 'string' && context.flowId ? context.flowId : null);

export interface OcrBox {
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export async function ocrLines(deps: ScreenDeps, imagePath: string): Promise<OcrBox[]> {
  const { lines } = await deps.parser.parseStructured(imagePath);
  return lines.map((l) => ({ text: String(l.text ?? ''), x: Number(l.x) || 0, y: Number(l.y) || 0, width: Number(l.width) || 0, height: Number(l.height) || 0 }));
}

export const centreOf = (l: OcrBox) => ({ x: Math.round(l.x + l.width / 2), y: Math.round(l.y + l.height / 2) });

// Keeps CJK ideographs, Latin letters and digits, lower-cased.
const normalForm = (s: string) => s.toLowerCase().replace(/[^\u4e00-\u9fa5a-z0-9]/g, '');

function editDistance(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  let prev = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const cur = [i];
    for (let j = 1; j <= y.length; j++) cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    prev = cur;
  }
  return prev[y.length];
}

const shortest = (lines: OcrBox[]) => lines.reduce<OcrBox | undefined>((best, l) => (!best || l.text.length < best.text.length ? l : best), undefined);

// The line that shows `target` (lower-cased and trimmed): equal, containing it, containing it
// after normalising, or the most similar one.
export function matchLine(lines: OcrBox[], target: string, fuzzy: boolean): OcrBox | undefined {
  const lower = (l: OcrBox) => l.text.toLowerCase();
  const equal = lines.find((l) => lower(l).trim() === target);
  if (equal) return equal;
  const containing = shortest(lines.filter((l) => lower(l).includes(target)));
  if (containing || !fuzzy) return containing;
  const t = normalForm(target);
  if (!t) return undefined;
  const normal = shortest(lines.filter((l) => normalForm(l.text).includes(t)));
  if (normal) return normal;
  let best: OcrBox | undefined;
  let bestScore = 0;
  for (const l of lines) {
    const n = normalForm(l.text);
    if (t.length > 3 && Math.abs([...n].length - [...t].length) > 5) continue;
    const longer = Math.max([...n].length, [...t].length);
    if (!longer) continue;
    const score = 1 - editDistance(n, t) / longer;
    if (score > bestScore) {
      best = l;
      bestScore = score;
    }
  }
  return bestScore >= FUZZY_ACCEPT ? best : undefined;
}

// The line's centre, or the target's own place when it is part of a longer line.
export function positionIn(line: OcrBox, target: string): { x: number; y: number } {
  const pos = centreOf(line);
  const lower = line.text.toLowerCase();
  const p = lower.indexOf(target);
  if (p >= 0 && lower.length > target.length && line.width > 0) pos.x = Math.round(line.x + (p + target.length / 2) * (line.width / lower.length));
  return pos;
}

export function screenSkills(deps: ScreenDeps): BuiltinSkill[] {
  const { log } = deps;
  const vision = { category: SkillCategory.SCREEN_VISION, safetyLevel: 'safe' as const };

  const capture = async (p: Record<string, unknown>, context: SkillContext) => {
    const targetApp = str(p.targetApp) || null;
    log.info(TAG, '截图目标: ' + (targetApp ?? '全屏'));
    const delay = orDefault(p.initialDelay, WAITS.captureDelay);
    if (targetApp && delay > 0) await deps.sleep(delay);
    const flowId = flowIdOf(context);
    const monitor = targetApp ? null : (numeric(p.monitorIndex) ?? null);
    let shot = await deps.screen.captureScreen(targetApp, flowId, monitor);
    if (targetApp && shot.success && p.skipValidation !== true) {
      try {
        const n = (await deps.parser.parse(shot.path)).trim().length;
        if (n < RECHECK_MIN_CHARS) {
          log.warn(TAG, '截图内容可能未就绪 (文字长度: ' + n + ')，3s 后重试...');
          await deps.sleep(WAITS.recheckRetry);
          const again = await deps.screen.captureScreen(targetApp, flowId, monitor);
          if (again.success) shot = again;
        }
      } catch (e) {
        log.warn(TAG, '截图内容校验失败: ' + errorMessage(e));
      }
    }
    if (!shot.success) return shot;
    if (flowId) await registerCapture(deps, flowId, shot.path, 'Screen Capture');
    return {
      status: 'success',
      path: shot.path,
      window_offset: { x: shot.metadata.x ?? 0, y: shot.metadata.y ?? 0 },
      scale_factor: shot.metadata.scale_factor || 1,
      message:
        'Screenshot captured and registered as asset. IMPORTANT: When using ui.find_text, you MUST pass window_offset.x, window_offset.y, AND scale_factor for accurate multi-monitor clicking.',
    };
  };

  const findText = async (p: Record<string, unknown>) => {
    await deps.sleep(WAITS.findSettle);
    const lines = await ocrLines(deps, String(p.imagePath));
    const target = String(p.text).trim().toLowerCase();
    const exclude = str(p.exclude).toLowerCase();
    const kept = exclude ? lines.filter((l) => !l.text.toLowerCase().includes(exclude)) : lines;
    const line = matchLine(kept, target, p.fuzzyMatch !== false);
    if (!line) {
      const head = target.slice(0, 3);
      const similar = kept.filter((l) => {
        const t = l.text.toLowerCase().trim();
        return t !== '' && (t.includes(head) || target.includes(t.slice(0, 3)));
      });
      if (similar.length) throw new Error('Text "' + target + '" not found. Similar: ' + similar.map((l) => l.text).join(', '));
      throw new Error('Text "' + target + '" not found on screen.');
    }
    const rel = positionIn(line, target);
    const offset = { x: orDefault(p.window_offset_x, 0), y: orDefault(p.window_offset_y, 0) };
    const scale = orDefault(p.scale_factor, 1) || 1;
    const global = { x: rel.x + offset.x, y: rel.y + offset.y };
    const final = scale === 1 ? global : { x: Math.round(global.x / scale), y: Math.round(global.y / scale) };
    return {
      x: final.x,
      y: final.y,
      matchedText: line.text,
      debug: { ocr_relative_physical: rel, window_offset_physical: offset, global_physical: global, scale_factor: scale, final_global_logical: final },
    };
  };

  return [
    {
      ...vision,
      name: 'screen.capture',
      priority: 85,
      description:
        '截取屏幕或指定应用窗口的截图，返回图片路径 path、窗口偏移 window_offset 和缩放 scale_factor。之后用 ui.find_text 定位文字时必须传入 window_offset_x、window_offset_y 和 scale_factor。',
      tags: ['截图', '截屏', 'screenshot'],
      examples: [{ userSays: '截个图', params: {} }],
      parameters: params({
        targetApp: text('要截取的应用窗口标题或进程名，不填为整个屏幕'),
        monitorIndex: number('显示器序号：0 主屏，1 副屏（指定 targetApp 时忽略）'),
        skipValidation: { type: 'boolean', description: '跳过截图内容的 OCR 校验' },
        initialDelay: number('截取指定应用前的等待毫秒数，默认 1500'),
      }),
      handler: (p, context) => capture(p, context),
    },
    {
      ...vision,
      name: 'ocr.extract',
      priority: 75,
      _timeoutMs: 60_000,
      description: '识别图片中的文字（OCR），返回文字 text 和字符数 charCount。参数 imagePath 为图片路径，可用 screen.capture 的结果。',
      tags: ['OCR', '文字识别', '识别图片'],
      parameters: params({ imagePath: text('图片的绝对路径') }, ['imagePath']),
      handler: async (p) => {
        const start = deps.now();
        const result = await deps.ocr.extractText(String(p.imagePath));
        log.info(TAG, 'OCR 完成 (' + (deps.now() - start) + 'ms)，提取到 ' + result.length + ' 字符');
        return { text: result, charCount: result.length };
      },
    },
    {
      ...vision,
      name: 'ui.find_text',
      priority: 80,
      description:
        '在截图中查找文字的位置，返回可直接点击的屏幕坐标 x、y。参数 imagePath 为截图路径，text 为要找的文字，exclude 为要排除的文字；必须传入截图结果的 window_offset_x、window_offset_y 和 scale_factor。',
      tags: ['查找文字', '定位', 'find text'],
      examples: [{ userSays: '找到登录按钮的位置', params: { imagePath: '{{STEP_1_RESULT.path}}', text: '登录' } }],
      parameters: params(
        {
          imagePath: text('截图的路径'),
          text: text('要查找的文字'),
          exclude: text('排除包含此文字的行'),
          fuzzyMatch: { type: 'boolean', description: '是否模糊匹配，默认 true' },
          window_offset_x: number('截图的 window_offset.x'),
          window_offset_y: number('截图的 window_offset.y'),
          scale_factor: number('截图的 scale_factor'),
        },
        ['imagePath', 'text'],
      ),
      handler: (p) => findText(p),
    },
    {
      name: 'debug.show_coordinates',
      category: SkillCategory.UTILITY,
      safetyLevel: 'safe',
      description: '把截图结果和文字定位结果的坐标信息输出到控制台，用于排查点击位置不准的问题。',
      tags: ['坐标', '调试', 'debug'],
      parameters: params({
        capture_result: { type: 'object', description: 'screen.capture 的结果' },
        find_result: { type: 'object', description: 'ui.find_text 的结果' },
      }),
      handler: (p) => {
        const capture = p.capture_result as Record<string, unknown> | undefined;
        const found = p.find_result as Record<string, unknown> | undefined;
        const info = {
          timestamp: new Date(deps.now()).toISOString(),
          screen_capture: capture ?? 'Not provided',
          ui_find_text: found ?? 'Not provided',
          analysis: {
            has_window_offset: !!capture && capture.window_offset !== undefined,
            has_scale_factor: !!capture && capture.scale_factor !== undefined,
            final_coordinates: found && found.x !== undefined && found.y !== undefined ? { x: found.x, y: found.y } : null,
            debug_info: found?.debug ?? null,
          },
        };
        log.info(TAG, JSON.stringify(info, null, 2));
        return { status: 'success', message: '坐标信息已输出到控制台，请检查开发者工具', info };
      },
    },
    {
      ...vision,
      name: 'screen.capture_region',
      description: '截取屏幕上的一个矩形区域（逻辑像素），padding 为四周多截的像素。返回图片路径 path、区域 region 和偏移 window_offset。',
      tags: ['区域截图', '局部截图'],
      parameters: params(
        { x: number('区域左上角 x'), y: number('区域左上角 y'), width: number('宽度'), height: number('高度'), padding: number('四周扩展的像素，默认 0') },
        ['x', 'y', 'width', 'height'],
      ),
      handler: async (p, context) => {
        const pad = orDefault(p.padding, 0);
        const region = {
          x: Math.max(0, Math.round(Number(p.x)) - pad),
          y: Math.max(0, Math.round(Number(p.y)) - pad),
          width: Math.round(Number(p.width)) + 2 * pad,
          height: Math.round(Number(p.height)) + 2 * pad,
        };
        const flowId = flowIdOf(context);
        const shot = await deps.screen.captureRegion(region, flowId);
        if (!shot.success) throw new Error('区域截图失败: ' + shot.message);
        if (flowId) await registerCapture(deps, flowId, shot.path, 'Region Capture', { region });
        return {
          status: 'success',
          path: shot.path,
          region,
          window_offset: { x: shot.metadata.x, y: shot.metadata.y },
          scale_factor: 1,
          message: '区域截图完成: (' + region.x + ', ' + region.y + ') ' + region.width + 'x' + region.height + 'px → ' + shot.path,
        };
      },
    },
  ];
}

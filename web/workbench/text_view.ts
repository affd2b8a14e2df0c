// The text view's logic: a model answer cut into Markdown, JSON tables and chart cards; the media
// behind image syntax; the tolerant reading of a chart's JSON into a chart option; and where the
// hover chart opens.
import { isPlainObject } from '../flow/record';
import { convertFileSrc } from '../storage/profiles/display_path';

export interface TableBlock {
  kind: 'table';
  caption: string;
  columns: string[];
  rows: string[][];
}
export interface ChartBlock {
  kind: 'chart';
  title: string;
  source: string;
}
export interface MarkdownBlock {
  kind: 'md';
  text: string;
}
export type TextBlock = MarkdownBlock | TableBlock | ChartBlock;

const CHART_TYPES = new Set(['bar', 'pie', 'line', 'doughnut', 'chart']);
const CELL_LIMIT = 200;

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObjectList = (v: unknown): v is Record<string, unknown>[] => Array.isArray(v) && v.length > 0 && v.every(isPlainObject);

function tableOf(list: Record<string, unknown>[], caption: string, limit: number | null): TableBlock {
  const columns: string[] = [];
  for (const o of list) for (const k of Object.keys(o)) if (!columns.includes(k)) columns.push(k);
  const cell = (v: unknown): string => {
    if (v === undefined) return '-';
    const s = typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v);
    return limit !== null && s.length > limit ? s.slice(0, limit) + '...' : s;
  };
  return { kind: 'table', caption, columns, rows: list.map((o) => columns.map((c) => cell(o[c]))) };
}

function looksLikeChart(v: unknown): v is Record<string, unknown> {
  if (!isPlainObject(v)) return false;
  return (typeof v.type === 'string' && CHART_TYPES.has(v.type)) || 'chartData' in v || 'datasets' in v || 'series' in v;
}

function chartTitle(v: Record<string, unknown> | null): string {
  const t = v?.chartTitle ?? v?.title;
  return typeof t === 'string' && t ? t : '图表数据';
}

// Sections that are the run's own bookkeeping, not part of the answer.
export function stripSections(text: string): string {
  return text
    .replace(/^### 🕸️ 知识关联 \(Knowledge Graph\)[^\n]*\n[\s\S]*?(?=^### |(?![\s\S]))/gm, '')
    .replace(/^### 检索到的背景信息 \(Retrieved Context\):[^\n]*\n[\s\S]*?(?=^---|(?![\s\S]))/gm, '')
    .replace(/<!--\s*layout:[\s\S]*?-->/g, '');
}

const FENCE = /^```([\w-]*)[^\n]*\n([\s\S]*?)^```[ \t]*$/gm;

// The blocks of an answer in order: fenced JSON lists as tables, fenced charts as cards, bare JSON
// lists on their own lines as tables with long cells cut, and the rest as Markdown.
export function textBlocks(content: string): TextBlock[] {
  const text = stripSections(content);
  const out: TextBlock[] = [];
  const pushMd = (s: string) => {
    if (!s) return;
    const last = out[out.length - 1];
    if (last?.kind === 'md') last.text += s;
    else out.push({ kind: 'md', text: s });
  };
  let at = 0;
  for (const m of text.matchAll(FENCE)) {
    const body = m[2].trim();
    const v = body.startsWith('[') || body.startsWith('{') ? parseJson(body) : undefined;
    let block: TextBlock | null = null;
    if (isObjectList(v)) block = tableOf(v, 'JSON 数据预览', null);
    else if (looksLikeChart(v)) block = { kind: 'chart', title: chartTitle(v), source: body };
    else if (v === undefined && /^(json|chart)?$/i.test(m[1]) && /"?(chartData|datasets|series)"?\s*:|"?type"?\s*:\s*["']?(bar|pie|line|doughnut|chart)\b/.test(body)) {
      // Charts written by a model are often not quite JSON; the hover chart repairs them.
      const repaired = parseLooseJson(body);
      block = { kind: 'chart', title: chartTitle(isPlainObject(repaired) ? repaired : null), source: body };
    }
    if (!block) continue;
    bareTables(text.slice(at, m.index), pushMd, out);
    out.push(block);
    at = m.index + m[0].length;
  }
  bareTables(text.slice(at), pushMd, out);
  return out;
}

// Bare JSON lists of objects standing on their own lines, outside fences.
function bareTables(text: string, pushMd: (s: string) => void, out: TextBlock[]): void {
  const lines = text.split(/(?<=\n)/);
  let i = 0;
  let pending = '';
  let inFence = false;
  while (i < lines.length) {
    const line = lines[i];
    if (/^\s*(```|~~~)/.test(line)) inFence = !inFence;
    if (!inFence && line.trim().startsWith('[')) {
      let found = -1;
      let acc = '';
      for (let j = i; j < lines.length; j++) {
        acc += lines[j];
        if (lines[j].trim().endsWith(']') && isObjectList(parseJson(acc.trim()))) {
          found = j;
          break;
        }
      }
      if (found >= 0) {
        pushMd(pending);
        pending = '';
        const list = parseJson(acc.trim()) as Record<string, unknown>[];
        out.push(tableOf(list, `JSON 数据预览 (${list.length} 条)`, CELL_LIMIT));
        i = found + 1;
        continue;
      }
    }
    pending += line;
    i++;
  }
  pushMd(pending);
}

// --- media behind image syntax

const VIDEO_TYPES: Record<string, string> = { mp4: 'video/mp4', webm: 'video/mp4', ogg: 'video/mp4', mov: 'video/mp4', mkv: 'video/x-matroska', avi: 'video/x-msvideo' };
const AUDIO_TYPES: Record<string, string> = { mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', m4a: 'audio/mp4', aac: 'audio/aac', flac: 'audio/flac' };

function extOf(src: string): string {
  return /\.([a-z0-9]+)$/i.exec(src.split(/[?#]/)[0])?.[1]?.toLowerCase() ?? '';
}

// What an image of the answer really is: a video, an audio clip (with its MIME type) or an image.
export function mediaOfImage(src: string, alt: string): { kind: 'video' | 'audio' | 'image'; mime: string } {
  const ext = extOf(src);
  if (alt.startsWith('generated_video') || src.startsWith('data:video/') || (ext in VIDEO_TYPES && !(alt.startsWith('generated_audio') && ext === 'ogg')))
    return { kind: 'video', mime: VIDEO_TYPES[ext] ?? 'video/mp4' };
  if (alt.startsWith('generated_audio') || src.startsWith('data:audio/') || ext in AUDIO_TYPES) return { kind: 'audio', mime: AUDIO_TYPES[ext] ?? 'audio/mpeg' };
  return { kind: 'image', mime: '' };
}

// A local source or link target as an address the page can load; web, data and in-page
// addresses stay as they are.
export function localAddress(src: string): string {
  if (!src || /^(https?:|data:|asset:|mailto:|#)/i.test(src)) return src;
  let path = src.replace(/^file:\/\//i, '');
  try {
    path = decodeURIComponent(path);
  } catch {
    // kept as written
  }
  return convertFileSrc(path);
}

// --- the hover chart

// JSON as a model writes it: bare words after a colon quoted (true, false, null stay), commas
// before a closing bracket dropped.
export function parseLooseJson(text: string): unknown {
  const strict = parseJson(text);
  if (strict !== undefined) return strict;
  const repaired = text
    .replace(/:\s*([^\s"'\d\-[{,][^,}\]\n]*)/g, (all, word: string) => {
      const w = word.trim();
      return /^(true|false|null)$/.test(w) ? all : ': "' + w.replace(/"/g, '\\"') + '"';
    })
    .replace(/,\s*([}\]])/g, '$1');
  return parseJson(repaired);
}

export interface ChartSeries {
  name: string;
  values: number[];
  points?: [number, number][];
}
export interface ChartData {
  type: string;
  title: string;
  labels: string[];
  series: ChartSeries[];
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : 0);
const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v));

// Labels and series of a chart card's JSON; null when it holds nothing to draw.
export function chartData(parsed: unknown): ChartData | null {
  if (!isPlainObject(parsed)) return null;
  const root = parsed;
  const raw = root.chartData ?? root.data ?? root.chart ?? root;
  let type = text(root.chartType) || 'bar';
  const firstSeries = Array.isArray(root.series) ? root.series[0] : isPlainObject(raw) && Array.isArray(raw.series) ? raw.series[0] : undefined;
  if (isPlainObject(firstSeries) && typeof firstSeries.type === 'string') type = firstSeries.type;
  const title = text(root.chartTitle ?? root.title);
  let labels: string[] = [];
  let series: ChartSeries[] = [];
  if (Array.isArray(raw)) {
    labels = raw.map((it, i) => (isPlainObject(it) ? text(it.label ?? it.name ?? it.x) : '') || `Item ${i + 1}`);
    series = [{ name: title || 'Value', values: raw.map((it) => (isPlainObject(it) ? num(it.value ?? it.val ?? it.y ?? it.data) : num(it))) }];
    if (type === 'scatter') series[0].points = raw.map((it, i) => (Array.isArray(it) ? [num(it[0]), num(it[1])] : isPlainObject(it) ? [num(it.x ?? it.label ?? it.name ?? i), num(it.y ?? it.value)] : [i, num(it)]));
  } else if (isPlainObject(raw)) {
    const rawLabels = Array.isArray(raw.labels) ? raw.labels : isPlainObject(raw.xAxis) && Array.isArray(raw.xAxis.data) ? raw.xAxis.data : isPlainObject(root.xAxis) && Array.isArray(root.xAxis.data) ? root.xAxis.data : null;
    if (Array.isArray(raw.datasets)) {
      const sets = raw.datasets.filter(isPlainObject);
      const n = Math.max(0, ...sets.map((d) => (Array.isArray(d.data) ? d.data.length : 0)));
      labels = rawLabels ? rawLabels.map(text) : Array.from({ length: n }, (_, i) => `Item ${i + 1}`);
      series = sets.map((d, i) => ({ name: text(d.label ?? d.name) || `Series ${i + 1}`, values: (Array.isArray(d.data) ? d.data : []).map(num) }));
    } else if (Array.isArray(raw.series)) {
      labels = (rawLabels ?? []).map(text);
      series = raw.series.filter(isPlainObject).map((s, i) => ({ name: text(s.name) || `Series ${i + 1}`, values: (Array.isArray(s.data) ? s.data : []).map((d) => (isPlainObject(d) ? num(d.value) : num(d))) }));
    } else if (Array.isArray(raw.values) || Array.isArray(raw.data)) {
      const values = (Array.isArray(raw.values) ? raw.values : (raw.data as unknown[])).map(num);
      labels = rawLabels ? rawLabels.map(text) : values.map((_, i) => `Item ${i + 1}`);
      series = [{ name: title || 'Value', values }];
    } else return null;
  } else return null;
  if (!series.length) return null;
  return { type, title, labels, series };
}

// The chart library's option for the data. Every label, name and title is plain text: the
// tooltip is drawn by the chart itself, never as page markup.
export function chartOption(d: ChartData): Record<string, unknown> {
  const title = { text: d.title || 'Chart Preview', left: 'center', textStyle: { fontSize: 14 } };
  const tooltipBase = { renderMode: 'richText' as const, confine: true };
  const grid = { left: 40, right: 40, top: 50, bottom: 30, containLabel: true };
  if (d.type === 'pie' || d.type === 'doughnut') {
    const s = d.series[0];
    return {
      title,
      tooltip: { ...tooltipBase, trigger: 'item' },
      series: [{ type: 'pie', name: s.name, radius: d.type === 'doughnut' ? ['40%', '70%'] : '50%', center: ['50%', '55%'], data: d.labels.map((name, i) => ({ name, value: s.values[i] ?? 0 })) }],
    };
  }
  const horizontal = d.type === 'horizontal-bar';
  const zoom =
    d.labels.length > 15
      ? [
          { type: 'slider', start: 0, end: horizontal ? 40 : 60, ...(horizontal ? { yAxisIndex: 0 } : { xAxisIndex: 0 }) },
          { type: 'inside', start: 0, end: horizontal ? 40 : 60, zoomOnMouseWheel: true, ...(horizontal ? { yAxisIndex: 0 } : { xAxisIndex: 0 }) },
        ]
      : undefined;
  const category = { type: 'category', data: d.labels };
  const value = { type: 'value' };
  const seriesOf = (s: ChartSeries) => {
    if (d.type === 'scatter') return { type: 'scatter', name: s.name, symbolSize: 10, data: s.points ?? s.values.map((v, i) => [i, v]) };
    if (d.type === 'line') return { type: 'line', name: s.name, smooth: true, data: s.values };
    if (d.type === 'area') return { type: 'line', name: s.name, smooth: true, areaStyle: { opacity: 0.3 }, data: s.values };
    return { type: 'bar', name: s.name, itemStyle: { borderRadius: 4 }, data: s.values };
  };
  return {
    title,
    tooltip: { ...tooltipBase, trigger: d.type === 'scatter' ? 'item' : 'axis' },
    grid: horizontal ? { ...grid, left: 120 } : grid,
    xAxis: d.type === 'scatter' ? value : horizontal ? value : category,
    yAxis: d.type === 'scatter' ? value : horizontal ? { ...category, inverse: true } : value,
    ...(zoom ? { dataZoom: zoom } : {}),
    series: d.series.map(seriesOf),
  };
}

export interface Box {
  left: number;
  top: number;
  bottom: number;
}

// Where the hover chart opens beside its card in a window of the given size.
export function chartPopupPlace(card: Box, labels: number, horizontal: boolean, winWidth: number): { left: number; top: number; width: number; height: number } {
  const height = 300;
  let width = 400;
  if (!horizontal && labels > 8) width = Math.min(400 + (labels - 8) * 45, Math.max(400, winWidth - 80));
  let top = card.top - 310;
  if (top < 10) top = card.bottom + 10;
  let left = card.left;
  if (left + width > winWidth - 20) left = Math.max(0, winWidth - 20 - width);
  return { left, top, width, height };
}

export const CHART_CLOSE_AFTER_CARD_MS = 800;
export const CHART_CLOSE_AFTER_POPUP_MS = 300;

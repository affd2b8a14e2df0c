// Chart blocks of a Markdown text drawn as images before the Word and PDF writers read it.
import { errorText } from '../parsers/deps';
import { chartFromJson, type Chart } from './chart_data';
import type { ExportHost } from './host';

export const CHART_WIDTH = 800;
export const CHART_HEIGHT = 500;

const CHART_LANGS = new Set(['', 'json', 'chart', 'js', 'javascript']);
const FENCE = /^([ \t]{0,3})(```+|~~~+)[ \t]*([^\n`]*)\n([\s\S]*?)\n[ \t]{0,3}\2[ \t]*$/gm;

// The chart a fenced block's content describes, or null.
export function chartOfBlock(language: string, content: string): Chart | null {
  const lang = language.trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  if (!CHART_LANGS.has(lang) && !content.includes('chartData')) return null;
  const text = content.trim().replace(/^json\b\s*/i, '');
  if (!/"type"|chartData|series/.test(text)) return null;
  let obj: unknown;
  try {
    obj = JSON.parse(text);
  } catch {
    return null;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return null;
  const o = obj as Record<string, unknown>;
  if (!(o.type === 'chart' || 'chartData' in o || 'series' in o || 'data' in o)) return null;
  return chartFromJson(o);
}

// The drawing option of a chart: pies and doughnuts, radar, horizontal bars, smoothed lines, bars.
export function chartOption(chart: Chart): Record<string, unknown> {
  const { labels, datasets } = chart.data;
  const title = { text: chart.title, left: 'center', top: 10 };
  const base = { animation: false, backgroundColor: '#ffffff', title };
  const kind = chart.chartType.toLowerCase();
  if (kind === 'pie' || kind === 'doughnut') {
    return {
      ...base,
      tooltip: { trigger: 'item', formatter: '{b}: {c} ({d}%)' },
      legend: { bottom: 10 },
      series: [{
        type: 'pie',
        radius: kind === 'doughnut' ? ['40%', '70%'] : '65%',
        label: { formatter: '{b}\n{d}%' },
        data: labels.map((name, i) => ({ name, value: datasets[0]?.data[i] ?? 0 })),
      }],
    };
  }
  if (kind === 'radar') {
    const max = Math.max(1, ...datasets.flatMap((d) => d.data)) * 1.2;
    return {
      ...base,
      legend: { bottom: 10 },
      radar: { indicator: labels.map((name) => ({ name, max })) },
      series: [{ type: 'radar', data: datasets.map((d) => ({ name: d.label, value: d.data })) }],
    };
  }
  const horizontal = kind === 'horizontal-bar';
  const category = { type: 'category', data: labels };
  const value = { type: 'value' };
  return {
    ...base,
    tooltip: { trigger: 'axis' },
    legend: datasets.length > 1 ? { bottom: 10 } : undefined,
    grid: { top: 60, left: 60, right: 30, bottom: 50 },
    xAxis: horizontal ? value : category,
    yAxis: horizontal ? category : value,
    series: datasets.map((d) => ({ name: d.label, type: kind === 'line' ? 'line' : 'bar', smooth: kind === 'line' || undefined, data: d.data })),
  };
}

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// The Markdown with each chart block replaced by its image; a block that cannot be drawn stays.
export async function renderChartBlocks(markdown: string, host: Pick<ExportHost, 'renderChart' | 'log'>): Promise<string> {
  const render = host.renderChart;
  if (!render || !markdown.includes('```') && !markdown.includes('~~~')) return markdown;
  const jobs: Promise<string>[] = [];
  const pieces: (string | number)[] = [];
  let last = 0;
  for (const m of markdown.matchAll(FENCE)) {
    const chart = chartOfBlock(m[3], m[4]);
    if (!chart) continue;
    pieces.push(markdown.slice(last, m.index));
    last = m.index! + m[0].length;
    const original = m[0];
    pieces.push(jobs.length);
    jobs.push(
      render(chartOption(chart), CHART_WIDTH, CHART_HEIGHT)
        .then((png) => (png ? `\n![${chart.title || 'Chart'}](data:image/png;base64,${base64(png)})\n` : original))
        .catch((e) => {
          host.log.warn('chart drawing failed: ' + errorText(e));
          return original;
        }),
    );
  }
  if (!jobs.length) return markdown;
  pieces.push(markdown.slice(last));
  const drawn = await Promise.all(jobs);
  return pieces.map((p) => (typeof p === 'number' ? drawn[p] : p)).join('');
}

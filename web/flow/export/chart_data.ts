// Chart descriptions as models write them, brought to one form: labels and data sets.
export interface ChartDataset {
  label: string;
  data: number[];
}

export interface ChartData {
  labels: string[];
  datasets: ChartDataset[];
}

export interface Chart {
  chartType: string;
  title: string;
  data: ChartData;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown) => (typeof v === 'number' ? v : Number(v));
const numbers = (v: unknown) => (Array.isArray(v) ? v.map(num).map((n) => (Number.isFinite(n) ? n : 0)) : null);
const first = (o: Obj, keys: string[]) => keys.map((k) => o[k]).find((v) => v !== undefined && v !== null);

function datasets(v: unknown): ChartDataset[] | null {
  if (!Array.isArray(v)) return null;
  const out: ChartDataset[] = [];
  for (const [i, d] of v.entries()) {
    if (!isObj(d)) return null;
    const data = numbers(d.data ?? d.values);
    if (!data) return null;
    out.push({ label: String(first(d, ['label', 'name']) ?? (v.length === 1 ? 'Data' : `Data ${i + 1}`)), data });
  }
  return out.length ? out : null;
}

function fromData(v: unknown, outer: Obj): ChartData | null {
  if (Array.isArray(v)) {
    if (!v.length || !v.every(isObj)) return null;
    const points = v as Obj[];
    if (!points.every((p) => first(p, ['value', 'val', 'y']) !== undefined)) return null;
    return {
      labels: points.map((p) => String(first(p, ['label', 'name', 'x']) ?? '')),
      datasets: [{ label: 'Data', data: numbers(points.map((p) => first(p, ['value', 'val', 'y'])))! }],
    };
  }
  if (!isObj(v)) return null;
  const labels = Array.isArray(v.labels) ? v.labels.map(String) : Array.isArray(outer.labels) ? outer.labels.map(String) : null;
  if (!labels) return null;
  const sets = datasets(v.datasets) ?? datasets(v.series);
  if (sets) return { labels, datasets: sets };
  const single = numbers(v.values ?? v.data);
  return single ? { labels, datasets: [{ label: 'Data', data: single }] } : null;
}

// The chart of a parsed JSON object, or null when its data has none of the known forms.
export function chartFromJson(obj: Obj): Chart | null {
  const data =
    fromData(obj.chartData, obj) ??
    fromData(obj.data, obj) ??
    (Array.isArray(obj.labels) ? fromData({ labels: obj.labels, datasets: obj.datasets, series: obj.series, values: obj.values }, obj) : null);
  if (!data) return null;
  const title = first(obj, ['chartTitle', 'title']);
  return { chartType: String(obj.chartType ?? (typeof obj.type === 'string' && obj.type !== 'chart' ? obj.type : 'bar')), title: title === undefined ? '' : String(title), data };
}

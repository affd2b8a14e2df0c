// The account service's two catalogues of local parts: the base components ("/api/components/base")
// and the recommended open models ("/api/models/local"), read leniently into their records.
import { Logger } from '../../pages/runtime/logger';

export interface BaseComponent {
  componentId: string;
  enabled: boolean;
  version: string;
  downloadUrls: string[];
  // The SHA-256 of what the URLs serve, when the catalogue names one.
  checksum: string;
}

export interface RecommendedModel {
  id: string;
  name: string;
  size: string;
  rawSize: number;
  desc: string;
  category: string;
  icon: string;
  iconBgClass: string;
  downloadUrl: string;
  filename: string;
  sha256?: string;
}

// A list of texts, or a JSON text of one; entries that are not non-blank texts are dropped.
export function downloadUrlsOf(raw: unknown): string[] {
  let v = raw;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      Logger.warn('ModelStore', '解析组件下载地址失败');
      return [];
    }
  }
  return Array.isArray(v) ? v.filter((u): u is string => typeof u === 'string' && u.trim() !== '') : [];
}

// The answer's `data`, or the answer itself, as a list of objects.
export function listOfAnswer(answer: unknown): Record<string, unknown>[] {
  const list = Array.isArray(answer) ? answer : (answer as { data?: unknown } | null)?.data;
  return Array.isArray(list) ? list.filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && !Array.isArray(e)) : [];
}

const hexDigest = (v: unknown) => (typeof v === 'string' && /^[0-9a-fA-F]{64}$/.test(v) ? v : '');

export function parseBaseComponents(answer: unknown): BaseComponent[] {
  return listOfAnswer(answer)
    .filter((e) => typeof e.componentId === 'string')
    .map((e) => ({
      componentId: e.componentId as string,
      enabled: e.enabled !== false,
      version: typeof e.version === 'string' ? e.version : '',
      downloadUrls: downloadUrlsOf(e.downloadUrls),
      checksum: hexDigest(e.checksum ?? e.sha256),
    }));
}

export function formatModelSize(bytes: unknown): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '未知大小';
  const mb = n / 1024 / 1024;
  return mb >= 1024 ? (mb / 1024).toFixed(2) + ' GB' : mb.toFixed(2) + ' MB';
}

export function mapRecommendedModel(e: Record<string, unknown>): RecommendedModel {
  const text = (v: unknown) => (typeof v === 'string' && v ? v : '');
  const modelId = text(e.modelId) || text(e.id);
  const id = modelId.replace(/[/\\]/g, '-');
  const raw = Number(e.sizeBytes);
  const sha256 = hexDigest(e.sha256 ?? e.checksum);
  return {
    id,
    name: text(e.name) || modelId || id,
    size: formatModelSize(e.sizeBytes),
    rawSize: Number.isFinite(raw) ? raw : 0,
    desc: text(e.description),
    category: text(e.type) || 'chat',
    icon: text(e.icon) || 'ph:cpu',
    iconBgClass: 'bg-indigo-50 text-indigo-500',
    downloadUrl: downloadUrlsOf(e.downloadUrls)[0] ?? '',
    filename: id + '.gguf',
    ...(sha256 ? { sha256 } : {}),
  };
}

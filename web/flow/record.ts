// The flow record as the user database keeps it and every part of the engine reads it: the row,
// its nodes, its settings with their load defaults, and the names of its folder.
import type { FlowRecord, FlowRow } from '../storage/db/repositories';
import { flowConfigDefaults, FLOW_CONFIG_KEYS, type FlowConfig } from './data/flow_config';

export type { FlowConfig } from './data/flow_config';

export interface NodeConfig {
  actionType?: string;
  prompt?: string;
  preCheckLogic?: 'AND' | 'OR';
  preCheckItems?: Record<string, unknown>[];
  postActionMode?: string;
  postActionItems?: Record<string, unknown>[];
  advancedConfig?: Record<string, unknown>;
  uploadedFiles?: { id?: string; resourceId?: string; sourceNodeId?: string; node_id?: string }[];
  appId?: string;
  [key: string]: unknown;
}

export interface FlowNode {
  // Older flows have numeric ids: compare them as strings.
  id: string | number;
  title?: string;
  config: NodeConfig;
  [key: string]: unknown;
}

// A row of `flows` as the list store holds it: `flow_config` read into an object.
export type FlowEntry = Omit<FlowRecord, 'flow_config'> &
  Partial<Omit<FlowRow, keyof FlowRecord>> & { flow_config: Partial<FlowConfig> & Record<string, unknown>; [key: string]: unknown };

export const SHORT_ID_ALPHABET = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
const SHORT_ID = /^[0-9A-Z]{6}$/;

export type RandomBytes = (n: number) => Uint8Array;
export const cryptoBytes: RandomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

// Six characters of the alphabet, each equally likely (bytes of 252 and above are drawn again:
// 252 is the largest multiple of 36 below 256).
export function generateShortId(random: RandomBytes = cryptoBytes): string {
  let out = '';
  while (out.length < 6) {
    for (const b of random(8)) {
      if (b < 252 && out.length < 6) out += SHORT_ID_ALPHABET[b % 36];
    }
  }
  return out;
}

// Only such an id names a folder: anything else could lead out of the user's folder.
export function isSafeShortId(value: unknown): value is string {
  return typeof value === 'string' && SHORT_ID.test(value);
}

// "flow_" + the short id, or, for a flow without a usable one, + the first six characters of its
// id in upper case (letters and digits only).
export function flowFolderName(flowId: string | null | undefined, shortId: unknown): string {
  if (isSafeShortId(shortId)) return 'flow_' + shortId;
  return 'flow_' + String(flowId ?? '').slice(0, 6).toUpperCase().replace(/[^0-9A-Z]/g, '_');
}

// The handler family a node runs under: its `actionType`, else "semantic" with a prompt, else "custom".
export function effectiveActionType(node: Pick<FlowNode, 'config'> | null | undefined): string {
  const c = node?.config ?? {};
  if (typeof c.actionType === 'string' && c.actionType) return c.actionType;
  return typeof c.prompt === 'string' && c.prompt.trim() ? 'semantic' : 'custom';
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// A JSON column: an object given as it is, text parsed; `ok` false when text does not parse.
export function readJsonObject(value: unknown): { value: Record<string, unknown>; ok: boolean } {
  if (isPlainObject(value)) return { value, ok: true };
  if (value === null || value === undefined || value === '') return { value: {}, ok: true };
  if (typeof value !== 'string') return { value: {}, ok: false };
  try {
    const v = JSON.parse(value);
    return isPlainObject(v) ? { value: v, ok: true } : { value: {}, ok: false };
  } catch {
    return { value: {}, ok: false };
  }
}

// The nodes of `canvas_data` (text or object); `ok` false when it does not parse.
export function readNodes(canvas: unknown): { nodes: FlowNode[]; ok: boolean } {
  if (canvas === null || canvas === undefined || canvas === '') return { nodes: [], ok: true };
  const { value, ok } = readJsonObject(canvas);
  if (!ok) return { nodes: [], ok: false };
  const nodes = value.nodes;
  if (nodes === undefined) return { nodes: [], ok: true };
  if (!Array.isArray(nodes)) return { nodes: [], ok: false };
  return { nodes: nodes.filter(isPlainObject).map((n) => ({ ...n, config: isPlainObject(n.config) ? n.config : {} }) as FlowNode), ok: true };
}

// The settings with every missing key at its default (a missing `shortId` stays empty: the
// caller makes one). Values of a wrong type count as missing.
export function withConfigDefaults(stored: Record<string, unknown>): FlowConfig {
  const out = { ...stored } as FlowConfig;
  const defaults = flowConfigDefaults();
  for (const key of FLOW_CONFIG_KEYS) {
    const d = defaults[key];
    const v = stored[key];
    const sameKind = Array.isArray(d) ? Array.isArray(v) : isPlainObject(d) ? isPlainObject(v) : typeof v === typeof d;
    if (!sameKind) (out as Record<string, unknown>)[key] = d;
  }
  return out;
}

// Metadata of an asset: an object as it is, text parsed, unreadable text {} with a warning.
export function parseMeta(value: unknown): Record<string, unknown> {
  if (isPlainObject(value)) return value;
  if (value === null || value === undefined || value === '') return {};
  if (typeof value === 'string') {
    try {
      const v = JSON.parse(value);
      if (isPlainObject(v)) return v;
    } catch {
      // falls through to the warning
    }
  }
  console.warn('[parseMeta] 解析 metadata JSON 失败，返回空对象。原始值:', String(value).slice(0, 100));
  return {};
}

// When resources disappear, the flow's pre-applications and the nodes' pre-check and post-action
// items that named them go too; the others take the resource's current name, icon and colour.
import { isPlainObject, parseMeta, type FlowNode } from './record';
import type { PreApp } from './data/flow_config';

export interface PrunableAsset {
  id: string;
  name?: string | null;
  metadata: Record<string, unknown> | string | null;
}

type Item = Record<string, unknown>;

const refOf = (item: Item, second: 'id' | 'assetId'): string | null => {
  const r = item.originalId ?? item[second];
  return r === undefined || r === null || r === '' ? null : String(r);
};
// Skill items name a skill, not a stored resource.
const kept = (ref: string | null) => ref === null || ref.startsWith('skill_asset_');

function refresh(item: Item, asset: PrunableAsset, meta: Record<string, unknown>): Item {
  const out: Item = { ...item, label: asset.name ?? item.label, name: asset.name ?? item.name };
  if ('appName' in item) out.appName = asset.name ?? item.appName;
  if (meta.icon !== undefined) out.icon = meta.icon;
  if (meta.color !== undefined) out.color = meta.color;
  out.metadata = { ...(isPlainObject(item.metadata) ? item.metadata : {}), ...meta };
  return out;
}

function pruneItems(items: unknown, second: 'id' | 'assetId', byId: Map<string, PrunableAsset> | null): Item[] | undefined {
  if (!Array.isArray(items)) return undefined;
  const out: Item[] = [];
  for (const item of items) {
    if (!isPlainObject(item)) continue;
    const ref = refOf(item, second);
    if (kept(ref)) out.push(item);
    else if (byId?.has(ref!)) {
      const a = byId.get(ref!)!;
      out.push(refresh(item, a, parseMeta(a.metadata)));
    }
  }
  return out;
}

// The pruned pre-applications and nodes for the resources that exist now.
export function pruneReferences(preApps: PreApp[], nodes: FlowNode[], assets: PrunableAsset[]): { preApps: PreApp[]; nodes: FlowNode[] } {
  const byId = assets.length ? new Map(assets.map((a) => [String(a.id), a])) : null;
  const apps = byId
    ? preApps.filter((p) => byId.has(String(p.id))).map((p) => {
        const a = byId.get(String(p.id))!;
        const meta = parseMeta(a.metadata);
        return { ...p, name: a.name ?? p.name, icon: (meta.icon as string) ?? p.icon, color: (meta.color as string) ?? p.color };
      })
    : [];
  const out = nodes.map((n) => {
    const pre = pruneItems(n.config.preCheckItems, 'id', byId);
    const post = pruneItems(n.config.postActionItems, 'assetId', byId);
    if (!pre && !post) return n;
    const config = { ...n.config };
    if (pre) config.preCheckItems = pre;
    if (post) config.postActionItems = post;
    return { ...n, config };
  });
  return { preApps: apps, nodes: out };
}

// Which nodes of a flow wait for which: references in prompts, files taken from other nodes,
// output records and input bindings, and the nodes holding interactive pre-checks; then the
// nodes in layers that may run together.
import { isPlainObject, type FlowNode } from '../record';

export interface DependencyAsset {
  id?: string;
  node_id?: string | null;
  metadata?: unknown;
  bound_node_id?: string | null;
  [key: string]: unknown;
}

export interface DependencyResult {
  layers: FlowNode[][];
  hasDependencies: boolean;
  // Node id → the ids it waits for.
  dependencies: Map<string, Set<string>>;
  debug: string[];
}

const REFERENCE = /\{\{([^}]*)\}\}|\$\{([^}]*)\}/g;
const SECTION = /^(.*?)\s*\[\d+\]$/s;
const F_NODE = /^\$F_NODE_([0-9a-f]{8})$/i;
const NODE_OUTPUT_SOURCES = ['节点输出', '预期输出'];

function meta(v: unknown): Record<string, unknown> | null {
  if (isPlainObject(v)) return v;
  if (v === null || v === undefined || v === '') return {};
  if (typeof v !== 'string') return null;
  try {
    const o = JSON.parse(v);
    return isPlainObject(o) ? o : null;
  } catch {
    return null;
  }
}

// The names a prompt refers to, each with the form it was written in.
function references(prompt: unknown): { name: string; braces: boolean }[] {
  if (typeof prompt !== 'string' || !prompt) return [];
  const out: { name: string; braces: boolean }[] = [];
  for (const m of prompt.matchAll(REFERENCE)) {
    const braces = m[1] !== undefined;
    let name = (braces ? m[1] : m[2]).trim();
    const s = SECTION.exec(name);
    if (s) name = s[1].trim();
    out.push({ name, braces });
  }
  return out;
}

const titleOf = (n: FlowNode) => n.title || '未命名';

export class DependencyAnalyzer {
  analyze(nodes: FlowNode[], log: (line: string) => void = () => {}, assets: DependencyAsset[] = [], bindings: DependencyAsset[] = []): DependencyResult {
    const debug: string[] = [];
    const say = (line: string) => void debug.push(line);
    const ids = new Set(nodes.map((n) => String(n.id)));
    const byPrefix = new Map<string, string>();
    const byTitle = new Map<string, string>();
    const byId = new Map<string, FlowNode>();
    for (const n of nodes) {
      const id = String(n.id);
      byId.set(id, n);
      if (!byPrefix.has(id.slice(0, 8).toUpperCase())) byPrefix.set(id.slice(0, 8).toUpperCase(), id);
      if (n.title && !byTitle.has(n.title)) byTitle.set(n.title, id);
    }
    const fromVariable = (v: unknown) => {
      const m = typeof v === 'string' ? /^\$F_NODE_([0-9a-f]{8})/i.exec(v) : null;
      return m ? byPrefix.get(m[1].toUpperCase()) : undefined;
    };
    const deps = new Map<string, Set<string>>();

    for (const n of nodes) {
      const id = String(n.id);
      const set = new Set<string>();
      const add = (d: string | undefined | null) => {
        if (d !== undefined && d !== null && d !== id && ids.has(String(d))) set.add(String(d));
      };
      for (const r of references(n.config.prompt)) {
        const f = F_NODE.exec(r.name);
        if (f && r.braces) add(byPrefix.get(f[1].toUpperCase()));
        else if (r.name.startsWith('$NODE_')) add(r.name.slice(6));
        else if (r.braces && !r.name.startsWith('$')) add(byTitle.get(r.name));
      }
      for (const f of Array.isArray(n.config.uploadedFiles) ? n.config.uploadedFiles : []) {
        if (isPlainObject(f)) add((f.sourceNodeId ?? f.node_id) as string | undefined);
      }
      for (const a of assets) {
        const m = meta(a.metadata);
        if (!m || String(m.nodeId) !== id || !m.variable) continue;
        if (!NODE_OUTPUT_SOURCES.includes(m.source as string) && m.subType !== 'expected_output' && m.subType !== 'node_output') continue;
        add(fromVariable(m.variable));
        add(m.sourceNodeId as string | undefined);
      }
      for (const b of bindings) {
        if (String(b.bound_node_id) !== id) continue;
        const m = meta(b.metadata);
        if (!m) continue;
        if (m.subType === 'script_output' && m.sourceAppId) {
          for (const other of nodes) {
            const c = other.config;
            const adv = isPlainObject(c.advancedConfig) ? c.advancedConfig : {};
            if (c.appId === m.sourceAppId || adv.selectedAppId === m.sourceAppId) add(String(other.id));
          }
        } else if (NODE_OUTPUT_SOURCES.includes(m.source as string) || ['expected_output', 'actual_output', 'node_output'].includes(m.subType as string)) {
          const source = b.node_id ?? (m.sourceNodeId as string | undefined);
          if (source !== undefined && source !== null && String(source) !== id && ids.has(String(source))) add(String(source));
          else add(fromVariable(m.variable));
        }
      }
      deps.set(id, set);
    }

    // Interactive pre-checks publish what the user answered under their labels: a node that
    // names such a label waits for its owner; one that names none waits for every owner, since
    // an answer may change what it reads.
    const owners = new Map<string, string>();
    for (const n of nodes) {
      for (const item of Array.isArray(n.config.preCheckItems) ? n.config.preCheckItems : []) {
        if (!isPlainObject(item) || item.type !== 'app' || typeof item.label !== 'string') continue;
        owners.set(item.label, String(n.id));
        owners.set(item.label + ' 输出数据', String(n.id));
      }
    }
    if (owners.size) {
      const ownerIds = [...new Set(owners.values())];
      for (const n of nodes) {
        const id = String(n.id);
        if (ownerIds.includes(id)) continue;
        const set = deps.get(id)!;
        let gained = false;
        for (const r of references(n.config.prompt)) {
          if (!r.braces || r.name.startsWith('$')) continue;
          const owner = owners.get(r.name);
          if (owner && owner !== id) {
            set.add(owner);
            gained = true;
            say(`节点 [${titleOf(n)}] 通过 HMI 变量 {{${r.name}}} 隐式依赖节点 [${titleOf(byId.get(owner)!)}]`);
          }
        }
        if (!gained) {
          for (const owner of ownerIds) {
            set.add(owner);
            say(`节点 [${titleOf(n)}] 隐式依赖 HMI 拥有者节点 [${titleOf(byId.get(owner)!)}]（兜底：HMI 交互修改全局共享数据）`);
          }
        }
      }
    }

    for (const n of nodes) {
      const set = deps.get(String(n.id))!;
      if (set.size) say(`节点 [${titleOf(n)}] 依赖: ${[...set].map((d) => byId.get(d)?.title || d.slice(0, 8)).join(', ')}`);
    }
    const hasDependencies = [...deps.values()].some((s) => s.size > 0);
    if (!hasDependencies) return { layers: [nodes.slice()], hasDependencies, dependencies: deps, debug };

    // Level by level: a layer is every node whose dependencies all ran in earlier layers, in
    // flow order; what a cycle holds back goes into one last layer.
    const layers: FlowNode[][] = [];
    const index = new Map(nodes.map((n, i) => [String(n.id), i]));
    const waiting = nodes.map((n) => deps.get(String(n.id))!.size);
    const dependants: number[][] = nodes.map(() => []);
    nodes.forEach((n, i) => deps.get(String(n.id))!.forEach((d) => dependants[index.get(d)!].push(i)));
    let ready = nodes.map((_, i) => i).filter((i) => waiting[i] === 0);
    let placed = 0;
    while (ready.length) {
      layers.push(ready.map((i) => nodes[i]));
      placed += ready.length;
      const next: number[] = [];
      for (const i of ready) for (const j of dependants[i]) if (--waiting[j] === 0) next.push(j);
      ready = next.sort((x, y) => x - y);
    }
    if (placed < nodes.length) {
      say(`⚠️ 检测到循环依赖，将剩余 ${nodes.length - placed} 个节点放入最后层级`);
      layers.push(nodes.filter((_, i) => waiting[i] > 0));
    }
    say(`分层结果: ${layers.length} 个层级`);
    layers.forEach((l, i) => say(`  Layer ${i}: [${l.map(titleOf).join(', ')}]`));
    log('[依赖分析] ' + debug.join(' | '));
    return { layers, hasDependencies, dependencies: deps, debug };
  }
}

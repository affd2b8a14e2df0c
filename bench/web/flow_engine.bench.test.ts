// The flow engine's own cost, in one Node process: a run of 100 nodes whose handler does nothing
// against 100 awaited promises, and the layers of 500 nodes that refer to earlier ones by title
// against a plain topological sort of the same edges.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web flow_engine
import { describe, expect, it } from 'vitest';
import { FlowOrchestrator, type RunRecords } from '../../web/flow/engine/orchestrator';
import { DependencyAnalyzer } from '../../web/flow/engine/dependencies';
import { Logger, LogLevel } from '../../web/pages/runtime/logger';
import type { FlowEntry, FlowNode } from '../../web/flow/record';

const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function records(): RunRecords {
  const nodeStates: Record<string, { status: string }> = {};
  return {
    sessionId: 's',
    nodeStates,
    initSession: async () => 's',
    startNode: async (id) => void (nodeStates[String(id)] = { status: 'running' }),
    completeNode: async (id, status) => void (nodeStates[String(id)] && (nodeStates[String(id)].status = status)),
    finishSession: async () => {},
    appendLog: () => {},
    setPaused: () => {},
    updateNodeStreaming: () => {},
  };
}

describe('flow engine', () => {
  it('100 no-op nodes against 100 awaited promises', async () => {
    Logger.minLevel = LogLevel.SILENT;
    const nodes: FlowNode[] = Array.from({ length: 100 }, (_, i) => ({ id: 'n' + i, title: 'N' + i, config: { actionType: 'noop', prompt: 'step {{N' + (i - 1) + '}}' } }));
    const flow = { id: 'f', name: 'f', canvas_data: JSON.stringify({ nodes }), flow_config: {} } as unknown as FlowEntry;
    const engine = new FlowOrchestrator({
      records: records(),
      flows: { flows: [flow], loadFlows: async () => {}, reloadFlow: async () => {}, fetchFlowAssets: async () => [], fetchFlowNodeAssetBindings: async () => [], saveAsset: async () => {} },
      db: () => null,
      handlers: [{ name: 'noop', canHandle: () => true, execute: async () => 'ok' }],
      launcher: { open: async () => '' },
      notify: () => {},
    });
    const runs: number[] = [];
    const bare: number[] = [];
    for (let k = 0; k < 31; k++) {
      let t = performance.now();
      await engine.start('f');
      runs.push(performance.now() - t);
      t = performance.now();
      for (let i = 0; i < 100; i++) await Promise.resolve('ok');
      bare.push(performance.now() - t);
    }
    const e = median(runs);
    const b = median(bare);
    console.log(`engine ${e.toFixed(3)} ms, promises ${b.toFixed(3)} ms, ratio ${(e / b).toFixed(0)}x, per node ${((e / 100) * 1000).toFixed(1)} us`);
    expect(e).toBeGreaterThan(0);
  });

  it('layers of 500 nodes against a plain topological sort', () => {
    const nodes: FlowNode[] = Array.from({ length: 500 }, (_, i) => ({
      id: 'node' + String(i).padStart(4, '0') + '-x',
      title: 'T' + i,
      config: { prompt: i ? `a {{T${Math.floor(i / 2)}}} b {{T${i - 1}}}` : 'start' },
    }));
    const edges = nodes.map((_, i) => (i ? [...new Set([Math.floor(i / 2), i - 1])] : []));
    const analyzer = new DependencyAnalyzer();
    const a: number[] = [];
    const p: number[] = [];
    let layers = 0;
    for (let k = 0; k < 31; k++) {
      let t = performance.now();
      layers = analyzer.analyze(nodes).layers.length;
      a.push(performance.now() - t);
      t = performance.now();
      const indeg = edges.map((e) => e.length);
      const out: number[][] = nodes.map(() => []);
      edges.forEach((e, i) => e.forEach((d) => out[d].push(i)));
      let level = nodes.map((_, i) => i).filter((i) => indeg[i] === 0);
      let count = 0;
      while (level.length) {
        count++;
        const next: number[] = [];
        for (const i of level) for (const j of out[i]) if (--indeg[j] === 0) next.push(j);
        level = next;
      }
      expect(count).toBe(500);
      p.push(performance.now() - t);
    }
    expect(layers).toBe(500);
    const x = median(a);
    const y = median(p);
    console.log(`analyser ${x.toFixed(3)} ms, topological sort ${y.toFixed(3)} ms, ratio ${(x / y).toFixed(1)}x`);
  });
});

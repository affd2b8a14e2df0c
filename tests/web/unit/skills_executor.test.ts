// The plan executor and optimizer over stand-in skills: references between steps, recovery of a
// missing previous result, dangerous steps confirmed once, bound scripts, and the stages.
import { describe, expect, it } from 'vitest';
import { PlanSuspendedError } from '../../../web/skills/planner/executor';
import type { PlanStep, SkillPlan } from '../../../web/skills/planner/plan';
import { resolveResourceReference } from '../../../web/skills/planner/references';
import { extractFiles, formatStepOutput } from '../../../web/skills/planner/step_output';
import { SuspendException } from '../../../web/skills/suspend';
import { fakeSkill, SkillBench } from './support/skill_bench';

const st = (skill: string, parameters: Record<string, unknown> = {}): PlanStep => ({ skill, parameters, rationale: 'r' });
const plan = (...steps: PlanStep[]): SkillPlan => ({ steps, originalPrompt: 'test', isDirectResponse: false });

function bench() {
  return new SkillBench([
    fakeSkill('fs.read', (p) => ({ path: p.path, content: 'text of ' + String(p.path) }), { parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } }),
    fakeSkill('fs.list_dir', () => ({ entries: [] })),
    fakeSkill('app.open', () => '已打开'),
    fakeSkill('sys.wait', () => '等待完成'),
    fakeSkill('sys.clipboard_set', () => ({ ok: true })),
    fakeSkill('screen.capture', () => ({ path: '/tmp/shot.png', scale_factor: 1 })),
    fakeSkill('ai.screen_analyze', (p) => ({ analysis: 'saw ' + String(p.imagePath) })),
    fakeSkill('fs.delete', () => ({ deleted: true }), { safetyLevel: 'dangerous' }),
    fakeSkill('input.type', () => true),
    fakeSkill('input.key', () => true),
    fakeSkill('needs.approval', () => {
      throw new SuspendException('请确认');
    }),
  ]);
}

describe('plan executor', () => {
  it('passes a step result by position across steps that replace the previous result', async () => {
    const b = bench();
    const r = await b.drive(b.executor.execute(plan(st('fs.read', { path: '/home/u/a.txt' }), st('app.open', { appName: 'editor' }), st('sys.clipboard_set', { content: '{{STEP_0_RESULT.content}}', note: '读自 {{STEP_0_RESULT.path}}' }))));
    expect(r.hasErrors).toBe(false);
    expect(b.calls[2].payload).toEqual({ content: 'text of /home/u/a.txt', note: '读自 /home/u/a.txt' });
    expect(r.steps.map((s) => s.status)).toEqual(['success', 'success', 'success']);
    expect(r.output).toContain('[Step: app.open Result]:\n已打开');
    expect(r.files).toEqual([{ name: 'a.txt', ext: 'txt', path: '/home/u/a.txt' }]);
  });

  it('finds a previous path in the history when the last result has none', async () => {
    const b = bench();
    const r = await b.drive(b.executor.execute(plan(st('screen.capture'), st('sys.wait', { duration: 1 }), st('ai.screen_analyze', { imagePath: '{{PREVIOUS_RESULT.path}}' }))));
    expect(r.steps[2]).toMatchObject({ status: 'success', data: { analysis: 'saw /tmp/shot.png' } });
    expect(b.log.has('info', "Smart Recovery: 'imagePath' 从历史步骤 'screen.capture' 中找到")).toBe(true);
    // Nothing ran before: an image resource of the caller stands in.
    const c = bench();
    const r2 = await c.drive(c.executor.execute(plan(st('ai.screen_analyze', { imagePath: '{{PREVIOUS_RESULT}}' })), { assets: [{ type: 'image', name: 'x.png', path: '/data/x.png' }] }));
    expect(r2.steps[0].data).toEqual({ analysis: 'saw /data/x.png' });
  });

  it('stops a stage at a reference to a step that has not run, and skips after an empty one', async () => {
    const b = bench();
    const r = await b.drive(b.executor.execute(plan(st('app.open'), st('fs.read', { path: '{{STEP_3_RESULT.path}}' }), st('sys.wait'))));
    expect(r.steps).toHaveLength(2);
    expect(r.steps[1]).toMatchObject({ status: 'skipped', error: '未解析的模板变量依赖' });
    expect(r.output).toContain("停止执行步骤 'fs.read'，因为无法找到前置依赖项。");

    const c = bench();
    const r2 = await c.drive(c.executor.execute(plan(st('fs.list_dir', { directory: '/d' }), st('fs.read', { path: '{{STEP_0_RESULT.entries[0].path}}' }), st('app.open'))));
    expect(r2.steps.map((s) => [s.status, s.error])).toEqual([
      ['success', undefined],
      ['failed', '参数 [path] 依赖的前置步骤未返回有效数据（可能搜索无结果）'],
      ['skipped', '前置步骤失败，自动跳过'],
    ]);
    expect(r2.hasErrors).toBe(true);
    expect(c.calls.map((x) => x.skill)).toEqual(['fs.list_dir']);
  });

  it('reports a missing parameter and an unknown skill as failed steps', async () => {
    const b = bench();
    const r = await b.drive(b.executor.execute(plan(st('fs.read'))));
    expect(r.steps[0]).toMatchObject({ status: 'failed', error: '缺少必填参数：path' });
    expect(r.output).toBe("\n⚠️ [System]: 步骤 'fs.read' 未执行，因为缺少必填参数：path。");
    const r2 = await b.drive(b.executor.execute(plan(st('no.such_skill'))));
    expect(r2.steps[0].error).toBe("技能 'no.such_skill' 未注册。可能是 actionId 拼写错误或该技能已被移除。");
  });

  it('asks once before a dangerous step; a refusal skips it and ends its stage', async () => {
    const b = bench();
    const r = await b.drive(b.executor.execute(plan(st('fs.delete', { path: '/home/u/old.txt' }), st('app.open'))));
    expect(b.asked).toEqual(['即将删除「/home/u/old.txt」，此操作不可逆，确定要继续吗？']);
    expect(r.steps).toEqual([expect.objectContaining({ status: 'skipped', error: '用户取消了该操作' })]);
    expect(r.output).toBe('\n⚠️ [System]: 用户取消了「fs.delete」操作。');
    expect(b.calls).toEqual([]);

    b.answer = true;
    b.asked.length = 0;
    const r2 = await b.drive(b.executor.execute(plan(st('fs.delete', { path: '/home/u/old.txt' }))));
    expect(r2.steps[0].status).toBe('success');
    // The gateway takes the executor's confirmation: no second question.
    expect(b.asked).toHaveLength(1);
  });

  it('runs bound scripts only when found and reviewed', async () => {
    const b = bench();
    const script = (more: Record<string, unknown>) => ({ type: 'app', name: 'tidy', code_content: 'return 1', metadata: JSON.stringify({ originalSkillPath: 'skills/tidy/main.py', ...more }) });
    const cases: [Record<string, unknown>, string][] = [
      [{ source: 'SKILL_IMPORT', requiresReview: true }, '社区 Skill 脚本「main」尚未通过人工审核。请先在脚本编辑器中检查并保存该脚本，再重新执行工作流。'],
      [{ source: 'SKILL_IMPORT', executionState: 'unsupported_runtime', language: 'python' }, '社区 Skill 脚本「main」使用 python 语言，当前需在脚本编辑器中转换为 JavaScript 并审核保存后执行。'],
      // Reviewed, but this page offers no worker to run it in.
      [{ source: 'SKILL_IMPORT', requiresReview: false, executionState: 'approved_after_review' }, '当前运行环境不支持隔离脚本执行，请升级桌面客户端后重试。'],
    ];
    for (const [meta, error] of cases) {
      const r = await b.drive(b.executor.execute(plan(st('main')), { assets: [script(meta)] }));
      expect(r.steps[0].error).toBe(error);
    }
    const r = await b.drive(b.executor.execute(plan({ ...st('missing'), skillType: 'custom_script' })));
    expect(r.steps[0].error).toBe('自定义脚本「missing」未在当前节点绑定资源中找到。请确认已绑定对应 Skill，或在固定计划中使用具体脚本名称。');
  });

  it('lets a suspension end the run from a serial stage only', async () => {
    const b = bench();
    await expect(b.drive(b.executor.execute(plan(st('needs.approval'), st('app.open'))))).rejects.toBeInstanceOf(PlanSuspendedError);
    const parallel = { stages: [{ index: 0, isParallel: true, steps: [{ ...st('needs.approval'), originalIndex: 0 }, { ...st('sys.wait'), originalIndex: 1 }] }], originalStepCount: 2, stageCount: 1, optimizationNotes: [], originalPlan: plan() };
    const r = await b.drive(b.executor.execute(parallel));
    expect(r.steps.map((s) => s.status)).toEqual(['failed', 'success']);
    expect(r.output).toContain('(并行步骤 needs.approval 失败: 请确认)');
  });

  it('starts the steps of a parallel stage together; the sixth is refused by the gateway', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let started = 0;
    const b = new SkillBench([fakeSkill('fs.info', async () => (started++, await gate, 'ok'))]);
    const steps = Array.from({ length: 6 }, (_, i) => ({ ...st('fs.info', { path: '/f' + i }), originalIndex: i }));
    const run = b.executor.execute({ stages: [{ index: 0, isParallel: true, steps }], originalStepCount: 6, stageCount: 1, optimizationNotes: [], originalPlan: plan() });
    await b.clock.advance(10);
    expect(started).toBe(5);
    release();
    const r = await b.drive(run);
    expect(r.steps.filter((s) => s.status === 'failed')).toHaveLength(1);
    expect(r.steps.find((s) => s.status === 'failed')!.error).toContain('系统繁忙');
  });

  it('pauses between two input steps of a serial stage', async () => {
    const b = bench();
    const t0 = b.clock.now();
    await b.drive(b.executor.execute(plan(st('input.type', { text: 'a' }), st('input.key', { key: 'enter' }))));
    expect(b.clock.now() - t0).toBeGreaterThanOrEqual(200);
  });

  it('resolves resource names and formats outputs', () => {
    const ctx = { assets: [{ name: '节点1：报告', path: '/r/report.docx' }, { name: 'page', metadata: { url: 'http://a.test/p' } }, { name: 'note', content: 'plain' }, { name: 'v', variable: 'topic' }], topic: 'weather' };
    expect(['报告', 'page', 'note', 'topic', 'STEP_1_RESULT', 'none'].map((n) => resolveResourceReference(n, ctx))).toEqual(['/r/report.docx', 'http://a.test/p', 'plain', 'weather', undefined, undefined]);
    const long = 'x'.repeat(101);
    expect([
      formatStepOutput('sys.echo', 'hi'),
      formatStepOutput('screen.capture', '/tmp/a.png'),
      formatStepOutput('fs.write', '/tmp/a.txt'),
      formatStepOutput('ai.x', { analysis: 'A' }),
      formatStepOutput('web.fetch_content', { title: 'T', content: long }),
      formatStepOutput('fs.info', { size: 1 }),
    ]).toEqual(['\n\n[Step: sys.echo Result]:\nhi', '\n\n[System]: 截图已保存到 /tmp/a.png', '', '\n\n[Step: ai.x Result]:\nA', '\n\n[Step: web.fetch_content Result - "T"]:\n' + long, '\n\n[Step: fs.info Result]:\n{"size":1}']);
    expect(extractFiles({ files: [{ path: '/o/A.PDF' }, { name: 'n' }, { path: '/o/b', name: 'B', ext: 'md' }] })).toEqual([
      { name: 'A.PDF', ext: 'pdf', path: '/o/A.PDF' },
      { name: 'B', ext: 'md', path: '/o/b' },
    ]);
  });
});

describe('plan optimizer', () => {
  const stagesOf = (steps: PlanStep[]) => {
    const o = new SkillBench().optimizer.optimize(plan(...steps));
    return { shape: o.stages.map((s) => [s.isParallel, s.steps.map((x) => x.originalIndex)]), notes: o.optimizationNotes };
  };

  it('groups independent reads and keeps the screen chain and shared paths in order', () => {
    expect(stagesOf([st('fs.read', { path: '/a' }), st('fs.read', { path: '/b' }), st('ai.summarize', { text: '{{STEP_0_RESULT.content}}' })])).toEqual({
      shape: [[true, [0, 1]], [false, [2]]],
      notes: ['1 个数据依赖', '2 步可并行（1 个并行阶段）'],
    });
    expect(stagesOf([st('app.open', { appName: 'e' }), st('input.type', { text: 'x' }), st('input.key', { key: 'enter' })])).toEqual({
      shape: [[false, [0]], [false, [1]], [false, [2]]],
      notes: ['2 个 UI 串行约束', '全串行（无可并行步骤）'],
    });
    expect(stagesOf([st('fs.write', { path: '/tmp/Out.txt', content: 'x' }), st('fs.read', { path: '/tmp/out.txt' }), st('fs.read', { path: '/tmp/other' })]).shape).toEqual([
      [true, [0, 2]],
      [false, [1]],
    ]);
    expect(stagesOf([st('sys.echo')]).notes).toEqual(['步骤数 ≤ 1，无需优化']);
  });
});

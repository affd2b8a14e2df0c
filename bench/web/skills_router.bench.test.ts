// 1,000 sentences (rule hits of every kind and sentences no rule takes) through the rule fast
// path against a bare loop that only tries the same regular expressions in the same order.
// Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skills_router
import { describe, expect, it } from 'vitest';
import { SkillRouter } from '../../web/skills/planner/router';
import { ROUTER_RULES } from '../../web/skills/planner/router_rules';
import { timedPair } from './ready_mark';
import { silent } from './silent_skills';

const SAMPLES = [
  '截图', '打开 报告文件', '按 Ctrl+S', '滚上去', '点击登录按钮', '复制 /a/x.txt 到 /b/', '删除 /tmp/old.log', '列出 /home/u/下载 目录',
  '输入 "hello"', 'gedit在运行吗', '生成表格', 'C盘空间', '关闭 gedit', '最大化窗口', 'https://example.test/a',
  '今天天气怎么样', '帮我写一首关于秋天的诗', '总结一下刚才的对话内容', '这个函数为什么会报错', '明天上午九点提醒我开会',
];
const N = 1000;
const ROUNDS = 20;
const sentences = Array.from({ length: N }, (_, i) => SAMPLES[i % SAMPLES.length]);

describe('sentence rules', () => {
  it('1,000 sentences against a bare RegExp loop', { timeout: 120_000 }, async () => {
    const router = new SkillRouter(silent, () => ({ home: '/home/u' }));
    const patterns = ROUTER_RULES.flatMap((r) => r.patterns);
    let hits = 0;
    const viaRouter = async () => {
      const t = performance.now();
      for (let r = 0; r < ROUNDS; r++) for (const s of sentences) if (router.match(s)) hits++;
      return performance.now() - t;
    };
    let bare = 0;
    const loop = async () => {
      const t = performance.now();
      for (let r = 0; r < ROUNDS; r++)
        for (const s of sentences) {
          const text = s.trim();
          for (const p of patterns) if (p.exec(text)) {
            bare++;
            break;
          }
        }
      return performance.now() - t;
    };
    const [rm, bm] = await timedPair(viaRouter, loop);
    expect(hits).toBeGreaterThan(0);
    expect(bare).toBeGreaterThan(0);
    console.log(`${N} sentences x ${ROUNDS}: router ${rm.toFixed(1)} ms (${((rm * 1000) / (N * ROUNDS)).toFixed(2)} us each), bare RegExp loop ${bm.toFixed(1)} ms, ratio ${(rm / bm).toFixed(2)}x (median of 7)`);
  });
});

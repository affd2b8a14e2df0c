// Process start to the main window's flow list shown: a home whose offline user has 1,000 flows in
// their database against one whose user has none. Both homes were made by one earlier start (no
// account service, onboarding done: the offline user's folder and database exist); the flows are
// then written into that database's `flows` table as the program writes them. Each round starts
// the program once per home, in turns, with a fresh browser context each, timed from the spawn to
// the list having read the database and rendered (the cards in sight, or the empty state). The page tells
// that moment in a console line: a wait that polls the page would run the harness's own scripts
// in it while it starts.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web startup_list
// ORBITANE_STARTUP_LOG=1 prints the main page's log with the ms since the spawn.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, ConsoleMessage, Page } from 'playwright-core';
import { launchChromium, startOrbitane } from '../../tests/web/e2e/harness';
import { median } from './ready_mark';

const ROUNDS = Number(process.env.ORBITANE_ROUNDS ?? 9);
const FLOWS = 1000;
const LIST_LINE = 'orbitane:list-ready';

// The list's moment, in the browser's clock: once the store has read the database
// (`data-flows-read`), with the number of cards then shown and whether the empty state is.
async function context(browser: Browser): Promise<BrowserContext> {
  const c = await browser.newContext();
  await c.grantPermissions(['local-network-access']);
  // Onboarding was done at an earlier start.
  await c.addInitScript(() => localStorage.setItem('settings', JSON.stringify({ onboardingCompleted: true })));
  await c.addInitScript((LINE: string) => {
    const look = () => {
      const app = document.getElementById('app');
      if (!app) return;
      const mark = () => {
        if ('__listAt' in window || !document.querySelector('[data-flows-read]')) return;
        const at = performance.timeOrigin + performance.now();
        (window as unknown as { __listAt: number }).__listAt = at;
        console.debug(LINE, at, document.querySelectorAll('[data-flow]').length, document.querySelector('[data-empty]') ? 'empty' : 'cards');
        observer.disconnect();
      };
      const observer = new MutationObserver(mark);
      observer.observe(app, { attributes: true, childList: true, subtree: true, attributeFilter: ['data-flows-read'] });
      mark();
    };
    document.addEventListener('DOMContentLoaded', look);
  }, LIST_LINE);
  return c;
}

function listLine(page: Page): Promise<{ at: number; cards: number; empty: boolean }> {
  return page.waitForEvent('console', { predicate: (m: ConsoleMessage) => m.text().startsWith(LIST_LINE), timeout: 60_000 }).then((m) => {
    const [, at, cards, look] = m.text().split(' ');
    return { at: Number(at), cards: Number(cards), empty: look === 'empty' };
  });
}

// One start of the program on `home` to the list shown.
async function startToList(browser: Browser, home: string): Promise<{ ms: number; cards: number; empty: boolean; dbPath: string | null }> {
  const c = await context(browser);
  const page = await c.newPage();
  await page.setViewportSize({ width: 1100, height: 720 });
  let dbPath: string | null = null;
  const t0 = Date.now();
  page.on('console', (m) => {
    const path = /用户数据库已初始化:\s+(\S+)/.exec(m.text())?.[1];
    if (path) dbPath = path;
    if (process.env.ORBITANE_STARTUP_LOG) console.log(Date.now() - t0, m.text().slice(0, 160));
  });
  const ob = await startOrbitane([], home);
  try {
    const line = listLine(page);
    await page.goto(ob.page('index.html', 'main'));
    const r = await line;
    expect(await page.locator('[data-display-name]').textContent()).toBe('离线模式');
    return { ms: r.at - t0, cards: r.cards, empty: r.empty, dbPath };
  } finally {
    await c.close();
    await ob.stop();
  }
}

// 1,000 flows as the program stores them: canvas and settings as JSON text, half with plans, a
// few categories, one second apart in `updated_at`.
function writeFlows(db: string): void {
  const sql = `
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${FLOWS - 1})
    INSERT INTO flows (id, name, description, category, canvas_data, flow_config, icon, created_at, updated_at, cloud_sync_version, cloud_content_hash)
    SELECT 'flow-' || i, '工作流 ' || i || ' Weekly Report', CASE WHEN i % 3 THEN '整理第 ' || i || ' 份报表' END,
      CASE i % 4 WHEN 0 THEN '办公' WHEN 1 THEN 'AI' WHEN 2 THEN '数据处理' ELSE '媒体' END,
      json_object('nodes', json_array(
        json_object('id', 'n1', 'type', 'start', 'title', '开始', 'x', 0, 'y', 0, 'config', json_object()),
        json_object('id', 'n2', 'type', 'ai', 'title', '总结', 'x', 240, 'y', 0, 'config', json_object('prompt', '把第 ' || i || ' 份报表整理成周报，列出要点与待办。')),
        json_object('id', 'n3', 'type', 'output', 'title', '输出', 'x', 480, 'y', 0, 'config', json_object())),
        'edges', json_array(json_object('from', 'n1', 'to', 'n2'), json_object('from', 'n2', 'to', 'n3'))),
      json_object('globalTimeout', 0, 'shortId', printf('B%05d', i), 'executionPlanList',
        CASE WHEN i % 2 THEN json_array(json_object('id', 'p', 'type', 'daily', 'time', '09:30', 'enabled', json('true'))) ELSE json_array() END),
      'ph:note', datetime('now', '-' || i || ' seconds'), datetime('now', '-' || i || ' seconds'), 0, NULL
    FROM n;`;
  execFileSync('sqlite3', [db, sql]);
  expect(execFileSync('sqlite3', [db, 'SELECT count(*) FROM flows']).toString().trim()).toBe(String(FLOWS));
}

describe('start-up to the flow list', () => {
  it('process start to a list of 1,000 flows against an empty list', { timeout: 900_000 }, async () => {
    const tmp = process.env.TMPDIR ?? tmpdir();
    const full = mkdtempSync(join(tmp, 'orbitane-list-full-'));
    const empty = mkdtempSync(join(tmp, 'orbitane-list-empty-'));
    const browser = await launchChromium();
    try {
      // The earlier start of each home: the offline user's database is made, with no flows.
      const made: string[] = [];
      for (const home of [full, empty]) {
        const first = await startToList(browser, home);
        expect(first.empty).toBe(true);
        expect(first.dbPath?.startsWith(home)).toBe(true);
        expect(existsSync(first.dbPath!)).toBe(true);
        made.push(first.dbPath!);
      }
      writeFlows(made[0]);

      const populated: number[] = [];
      const bare: number[] = [];
      for (let i = 0; i < ROUNDS + 1; i++) {
        const a = await startToList(browser, full);
        // The list makes the cards in sight, not all of them.
        expect(a.empty).toBe(false);
        expect(a.cards).toBeGreaterThan(0);
        const b = await startToList(browser, empty);
        expect([b.cards, b.empty]).toEqual([0, true]);
        // The first round warms the disk cache and the browser.
        if (i === 0) continue;
        populated.push(a.ms);
        bare.push(b.ms);
      }
      const p = median(populated);
      const e = median(bare);
      console.log(`process start to a list of ${FLOWS} flows ${p.toFixed(0)} ms, to an empty list ${e.toFixed(0)} ms (medians of ${ROUNDS}), ratio ${(p / e).toFixed(2)}x`);
      console.log(`  populated: ${populated.join(' ')}\n  empty:     ${bare.join(' ')}`);
    } finally {
      await browser.close();
      for (const d of [full, empty]) rmSync(d, { recursive: true, force: true });
    }
  });
});

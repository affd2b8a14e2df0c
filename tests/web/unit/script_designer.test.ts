// The script designer: the standard's check of a body, the fences a model puts around one, and
// generation and optimisation streamed into the editor, a failed optimisation restoring the body.
import { describe, expect, it } from 'vitest';
import { checkScript, issueText, stripFences } from '../../../web/windows/script-designer/checker';
import { EXAMPLE_BODY } from '../../../web/windows/script-designer/prompts';
import { createScriptSession, type ChatStream } from '../../../web/windows/script-designer/session';

const titles = (code: string) => checkScript(code).issues.map((i) => i.title);

describe('the script check', () => {
  it('gives each rule its issue and the worst level', () => {
    const cases: [string, string, string[]][] = [
      ['   ', 'empty', []],
      [EXAMPLE_BODY, 'pass', []],
      ['return input.assets[0].data;', 'warn', ['资源数组缺少防御', '缺少业务异常']],
      ['const path = "a"; if (!input) throw new Error("x"); return path;', 'fail', ['禁止 Node.js 能力']],
      ['if (input == null) throw new Error("缺少输入"); return 1;', 'fail', ['禁止修改 input']],
      ['input.instruction = "x"; throw new Error("y"); return 1;', 'fail', ['禁止修改 input']],
      ['const myinput = 1; const x = input.value; throw new Error("e"); return x;', 'pass', []],
      ['```js\nreturn input;\n```', 'fail', ['禁止代码围栏', '缺少业务异常']],
      ['const r = await fetch(input.instruction); throw new Error("e");', 'fail', ['缺少 return', '禁止网络能力']],
      ['window.x = document.title; eval("1"); return process.env;', 'fail', ['禁止浏览器环境能力', '禁止 Node.js 能力', '禁止动态执行', '未读取 input', '缺少业务异常']],
      // Whole words only: "fetched" and "windows" are not the prohibited names.
      ['const fetched = input.instruction; const windows = 2; throw new Error("e"); return fetched;', 'pass', []],
      ['const a = Array.isArray( input.assets ) ? input.assets : []; throw new Error("e"); return a;', 'pass', []],
    ];
    for (const [code, level, want] of cases) {
      const r = checkScript(code);
      expect([r.level, titles(code)], code).toEqual([level, want]);
    }
    expect(checkScript('').label).toBe('未编写');
    expect(checkScript(EXAMPLE_BODY).label).toBe('符合规范');
  });

  it('strips the fences a model writes, and numbers the issues for the model', () => {
    expect(stripFences('```javascript\nreturn 1;\n```')).toBe('return 1;');
    expect(stripFences('```JS\nreturn 1;```')).toBe('return 1;');
    expect(stripFences('  return 2;  ')).toBe('return 2;');
    expect(issueText([])).toBe('当前静态检测未发现问题，请继续检查并优化不符合标准的实现细节。');
    expect(issueText(checkScript('return input.assets[0].data;').issues)).toBe('1. [warn] 资源数组缺少防御：读取 input.assets 前建议兼容空值和非数组情况。\n2. [warn] 缺少业务异常：必需输入缺失时建议抛出清晰的中文业务异常。');
  });
});

describe('the script session', () => {
  const chatOf = (chunks: string[], error?: Error): { chat: ChatStream; seen: { temperature: number; user: string }[] } => {
    const seen: { temperature: number; user: string }[] = [];
    return {
      seen,
      chat: async (messages, temperature, onChunk) => {
        seen.push({ temperature, user: messages[1].content });
        for (const c of chunks) onChunk(c);
        if (error) throw error;
      },
    };
  };

  it('reads the opener\'s text as a document or as bare code', () => {
    const s = createScriptSession(chatOf([]).chat);
    s.load('{"name":"提取","description":"d","code":"return 1;"}');
    expect([s.name.value, s.description.value, s.code.value]).toEqual(['提取', 'd', 'return 1;']);
    s.load('return input;');
    expect(s.code.value).toBe('return input;');
    expect(s.canSave.value).toBe(true);
    s.name.value = ' ';
    expect(s.canSave.value).toBe(false);
    s.name.value = '';
    s.code.value = 'return 1;';
    expect(JSON.parse(s.result()).name).toBe('未命名脚本');
  });

  it('generates into the editor without fences, and a failure keeps what came with the error', async () => {
    const ok = chatOf(['```js\nreturn ', 'input;\n```']);
    const s = createScriptSession(ok.chat);
    s.prompt.value = '返回输入';
    await s.generate();
    expect(s.code.value).toBe('return input;');
    expect(ok.seen[0]).toEqual({ temperature: 0.2, user: '请严格遵守 Orbitane 脚本生成标准 1.0.0。\n只返回可直接保存到脚本设计器的 JavaScript 函数体。\n\n返回输入' });
    const bad = createScriptSession(chatOf(['return'], new Error('连接中断')).chat);
    bad.prompt.value = 'x';
    await bad.generate();
    expect(bad.code.value).toBe('// ⚠️ AI 生成失败: 连接中断\nreturn');
    expect(bad.busy.value).toBeNull();
  });

  it('a failed optimisation restores the body exactly; a good one replaces it', async () => {
    const body = 'return input.assets[0].data;  \n';
    const bad = chatOf(['const half'], new Error('timeout'));
    const s = createScriptSession(bad.chat);
    s.code.value = body;
    await s.optimise();
    expect(s.code.value).toBe(body);
    expect(bad.seen[0].temperature).toBe(0.1);
    expect(bad.seen[0].user).toContain('## 当前规范检测结果\n1. [warn] 资源数组缺少防御');
    expect(bad.seen[0].user.endsWith('## 当前脚本\n' + body)).toBe(true);
    const good = createScriptSession(chatOf(['```\n' + EXAMPLE_BODY + '\n```']).chat);
    good.code.value = body;
    await good.optimise();
    expect(good.code.value).toBe(EXAMPLE_BODY);
  });
});

// The tolerant reader of model JSON.
import { describe, expect, it } from 'vitest';
import { engineBase, jsonUtils } from '../../../web/ai';

describe('jsonUtils', () => {
  it('reads what models write', () => {
    const cases: [string, unknown][] = [
      ['{"a":1}', { a: 1 }],
      ['```json\n{"a":[1,2]}\n```', { a: [1, 2] }],
      ['```JSON\n{"a":1}```', { a: 1 }],
      ['\ufeff  {"a":1}', { a: 1 }],
      ['Sure! Here it is:\n{"a": {"b": 2}}\nHope that helps.', { a: { b: 2 } }],
      ['result: [1, 2, 3] done', [1, 2, 3]],
      // A fenced answer whose final brace is missing (an object holding a closed list).
      ['```json\n{"steps": [{"skill": "a"}, {"skill": "b"}]\n```', { steps: [{ skill: 'a' }, { skill: 'b' }] }],
      ['[{"a": "x"}, {"a": "y"}', [{ a: 'x' }, { a: 'y' }]],
    ];
    for (const [text, want] of cases) expect(jsonUtils.parse(text), text).toEqual(want);
  });

  it('gives the fallback when nothing can be read', () => {
    for (const text of ['', 'no json here', '{"a": 1', 'just { an opening', '}{']) expect(jsonUtils.parse(text, 'fb'), text).toBe('fb');
    expect(jsonUtils.parse(null)).toBeUndefined();
  });

  it('repairs an open string and open brackets, innermost first', () => {
    expect(jsonUtils.repair('{"a": [1, {"b": "x')).toBe('{"a": [1, {"b": "x"}]}');
    expect(jsonUtils.repair('{"a": "q\\"')).toBe('{"a": "q\\""}');
    expect(jsonUtils.repair('{"a": "ends\\')).toBe('{"a": "ends"}');
    expect(jsonUtils.repair('{"s": "has } and ] inside", "l": [')).toBe('{"s": "has } and ] inside", "l": []}');
    expect(jsonUtils.clean('  ```json\n {"a":1} \n```  ')).toBe('{"a":1}');
  });

  it('the engine is reached on its own port', () => {
    expect(engineBase('http://127.0.0.1:9507/v1')).toBe('http://127.0.0.1:8081/v1');
    expect(engineBase('http://127.0.0.1:8081/v1')).toBe('http://127.0.0.1:8081/v1');
  });
});

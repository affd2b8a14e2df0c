// The interaction-panel designer's document: a wizard answer opened as the chosen type, the lists'
// numbering, rule values by type, and expected passwords that leave the designer only as digests
// which the form panel still checks.
import { describe, expect, it } from 'vitest';
import { changeType, forceType, newField, newOption, newRule, nextNumber, readDocument, ruleValueFor, sealPasswords, sizeLabel, type Doc } from '../../../web/windows/hmi-designer/document';
import { editMessages, wizardMessages } from '../../../web/windows/hmi-designer/prompts';
import { validate } from '../../../web/workbench/interaction/form_rules';

describe('the designer document', () => {
  it('reads a model answer, and a wizard answer takes the chosen type', () => {
    const answer = '```json\n{"interactionType":"form","title":"请假","config":{"configType":"form","fields":[{"name":"reason"}]}\n```';
    const doc = readDocument(answer)!;
    expect(doc.title).toBe('请假');
    const forced = forceType(doc, 'data');
    expect(forced.interactionType).toBe('data');
    expect(forced.config.configType).toBe('data');
    expect(forced.config.fields).toEqual([{ name: 'reason' }]);
    for (const bad of ['', '{"title":"x"}', '{"interactionType":"form","config":[]}', 'no json here']) expect(readDocument(bad), bad).toBeNull();
    expect(changeType(doc, 'judgment').config).toEqual({ configType: 'judgment', question: '请输入判断问题', riskLevel: 'normal' });
    expect(sizeLabel('x'.repeat(2048))).toBe('2.00KB SYNCED');
  });

  it('numbers new fields and options past both the count and the highest number used', () => {
    expect(nextNumber(['field_1', 'field_7'])).toBe(8);
    expect(nextNumber(['field_1', 'name', 'email'])).toBe(4);
    expect(nextNumber([])).toBe(1);
    const f = newField([{ name: 'field_1' }, { name: 'field_7' }]);
    expect(f).toEqual({ name: 'field_8', label: '字段 3', type: 'text', required: false });
    expect(newOption([{ value: 'op1' }])).toEqual({ value: 'option_2', label: '选项 2' });
  });

  it('a new rule targets the first field, and a type change resets its value', () => {
    const r = newRule([{ type: 'heading' }, { name: 'days' }], 1700000000000, () => 0.5);
    expect(r).toEqual({ id: 'rule_1700000000000_iiii', field: 'days', type: 'exact_match', value: '', errorMessage: '输入不符合要求', caseSensitive: true });
    expect(newRule([]).field).toBe('');
    const values = ['exact_match', 'regex', 'in_list', 'range', 'min_length', 'max_length', 'custom'].map(ruleValueFor);
    expect(values).toEqual(['', '', [], { min: 0, max: 100 }, 0, 0, '']);
  });

  it('keeps an expected password only as its digest, and the form still checks it', async () => {
    const doc: Doc = {
      interactionType: 'form',
      config: {
        configType: 'form',
        fields: [{ name: 'pwd', type: 'password' }, { name: 'code', type: 'text' }],
        validationRules: [
          { id: 'r1', field: 'pwd', type: 'exact_match', value: 'orbit2024', errorMessage: '密码错误' },
          { id: 'r2', field: 'code', type: 'exact_match', value: 'ABC', errorMessage: '口令错误' },
          { id: 'r3', field: 'pwd', type: 'min_length', value: 6 },
        ],
      },
    };
    const sealed = await sealPasswords(doc);
    const text = JSON.stringify(sealed);
    expect(text).not.toContain('orbit2024');
    expect(text).toContain('ABC');
    const rules = sealed.config.validationRules as Record<string, unknown>[];
    expect(rules[0].valueSha256).toMatch(/^[0-9a-f]{64}$/);
    expect(rules[2]).toEqual({ id: 'r3', field: 'pwd', type: 'min_length', value: 6 });
    expect(await validate(rules as never, { pwd: 'orbit2024', code: 'ABC' })).toEqual({});
    expect(await validate(rules as never, { pwd: 'wrong-one', code: 'ABC' })).toEqual({ pwd: '密码错误' });
    // A rule that ignores case is sealed and checked in lower case.
    const loose = await sealPasswords({ ...doc, config: { ...doc.config, validationRules: [{ field: 'pwd', type: 'exact_match', value: 'Orbit2024', caseSensitive: false, errorMessage: 'x' }] } });
    expect(await validate(loose.config.validationRules as never, { pwd: 'ORBIT2024' })).toEqual({});
    // Sealing twice keeps the digest.
    expect(await sealPasswords(sealed)).toEqual(sealed);
  });

  it('asks the model with the chosen type and at most the last six chat messages', () => {
    const [system, user] = wizardMessages('form', '一个请假申请表单');
    expect(system.content.startsWith('你是 Orbitane 交互设计引擎。')).toBe(true);
    expect(user.content).toBe('\n用户已明确选择交互类型为：form。\n用户需求描述：一个请假申请表单\n\n请生成符合 form 类型的 InteractionConfig JSON。\n');
    const chat = Array.from({ length: 8 }, (_, i) => ({ role: (i % 2 ? 'assistant' : 'user') as 'user' | 'assistant', content: 'm' + i }));
    const turns = editMessages('{"a":1}', [...chat, { role: 'assistant', content: '思考中...', placeholder: true }]);
    expect(turns[0].content).toContain('{"a":1}');
    expect(turns.slice(1).map((t) => t.content)).toEqual(['m2', 'm3', 'm4', 'm5', 'm6', 'm7']);
  });
});

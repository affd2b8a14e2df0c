// Utility skills.
import { SkillCategory, type BuiltinSkill } from '../types';

export function utilitySkills(): BuiltinSkill[] {
  return [
    {
      name: 'sys.echo',
      description: '原样返回给定的内容（content），用于直接回复文本或把数据传给下一步。',
      category: SkillCategory.UTILITY,
      safetyLevel: 'safe',
      priority: 20,
      tags: ['回显', 'echo', '输出'],
      examples: [{ userSays: '回显 你好', params: { content: '你好' } }],
      parameters: {
        type: 'object',
        properties: { content: { type: 'string', description: '要返回的内容' } },
        required: ['content'],
      },
      handler: (p) => p.content,
    },
  ];
}

// File-operation skills.
import { SkillCategory, errorMessage, type SkillDefinition } from '../types';
import type { SkillHost } from './host';

const TAG = 'FileSkills';

export function fileSkills(host: SkillHost): SkillDefinition[] {
  return [
    {
      name: 'fs.delete',
      description: '删除指定路径的文件或文件夹（文件夹连同其内容）。危险操作：执行前系统会请用户确认。参数 path 为绝对路径。',
      category: SkillCategory.FILE_OPERATION,
      safetyLevel: 'dangerous',
      priority: 60,
      tags: ['删除', '文件', 'delete'],
      examples: [{ userSays: '删除 /home/me/旧报告.docx', params: { path: '/home/me/旧报告.docx' } }],
      parameters: {
        type: 'object',
        properties: { path: { type: 'string', description: '要删除的文件或文件夹的绝对路径' } },
        required: ['path'],
      },
      handler: async (p) => {
        const path = String(p.path);
        try {
          if ((await host.invoke('fs_exists', { path })) === false) {
            return { status: 'skipped', path, message: '目标文件或目录不存在，可能已被删除: ' + path };
          }
        } catch (e) {
          host.log.warn(TAG, '检查路径是否存在失败，继续删除: ' + path, e);
        }
        try {
          await host.invoke('fs_crud_delete', { path });
          return { status: 'success', path, message: '已成功删除: ' + path };
        } catch (e) {
          const error = errorMessage(e);
          return { status: 'error', path, error, message: '删除失败: ' + error };
        }
      },
    },
  ];
}

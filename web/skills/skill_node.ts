// The flow node that runs one skill ("system_skill"), for the orchestrator's handler list.
import type { SkillGateway } from './gateway';
import { DANGEROUS_ALLOWED, UNATTENDED, errorMessage, type SkillContext, type SkillLog, type SkillPayload } from './types';

export interface SkillNode {
  id?: string;
  title?: string;
  config?: { actionType?: string; actionId?: string; params?: SkillPayload; [key: string]: unknown };
}

// How the run was started: an unattended run (schedule, remote, quick run) and the flow's local
// permission for dangerous skills in such runs.
export interface SkillNodeRun {
  log?: (message: string) => void;
  unattended?: boolean;
  dangerousAllowed?: boolean;
}

const TAG = 'SkillNodeHandler';

export class SkillNodeHandler {
  readonly name = 'SkillNodeHandler';

  constructor(
    private readonly gateway: Pick<SkillGateway, 'call'>,
    private readonly log: SkillLog,
  ) {}

  canHandle(_node: SkillNode, actionType: string): boolean {
    return actionType === 'system_skill';
  }

  async execute(node: SkillNode, _input: unknown, run: SkillNodeRun = {}): Promise<unknown> {
    const id = node.config?.actionId;
    if (!id) throw new Error('原子技能节点 [' + (node.title ?? '') + '] 未指定具体的技能 ID (actionId)');
    const say = (m: string) => (run.log ? run.log(m) : this.log.info(TAG, m));
    say('调用原子技能: ' + id + '...');
    // No caller context, except what tells the gateway that nobody is there to confirm.
    const context: SkillContext | undefined = run.unattended ? { [UNATTENDED]: true, [DANGEROUS_ALLOWED]: run.dangerousAllowed === true } : undefined;
    try {
      const data = await this.gateway.call(id, node.config?.params ?? {}, context);
      say('原子技能 ' + id + ' 执行成功');
      return data;
    } catch (e) {
      say('原子技能 ' + id + ' 执行失败: ' + errorMessage(e));
      throw e;
    }
  }
}

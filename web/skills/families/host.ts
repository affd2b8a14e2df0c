// What a family's handlers reach the program through.
import type { Invoke } from '../interop/backend';
import type { SkillLog } from '../types';

export interface SkillHost {
  invoke: Invoke;
  log: SkillLog;
}

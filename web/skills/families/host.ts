// What a family's handlers reach the program through.
import type { ParserFiles } from '../../flow/parsers/deps';
import type { Invoke } from '../interop/backend';
import type { SkillLog } from '../types';

export interface SkillHost {
  invoke: Invoke;
  log: SkillLog;
  // The page's file access, for the document readers; without it documents are not read.
  files?: ParserFiles;
}

export * from './types';
export { ResourceRepository, RESOURCE_TEXTS, DROP_FILE_CAP, isSkillFolder, type ResourceDeps, type ResourceFs, type ResourceStore, type OpenFlow, type KnowledgeBases, type ImportResult } from './repository';
export { importSkillFile, reviewSkillScripts, readSkillZip, safeEntryPath, findDefinition, parseDefinition, SkillImportError, SKILL_LIMITS, type ScriptDesigner, type SkillImportResult } from './skill_import';

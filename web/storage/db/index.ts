export * from './database';
export * from './schema';
export { runMigrations, migrateNodeIdToNodeAssets } from './migrations';
export * from './connection';
export * from './repositories';
export { UserSettingsRepository } from './user_settings';

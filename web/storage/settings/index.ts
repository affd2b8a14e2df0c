export * from './gateway';
export * from './proxy_key';
export * from './hosts';
export * from './settings_store';
export * from './user_settings_local';
export * from './settings';

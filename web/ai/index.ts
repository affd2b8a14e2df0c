export * from './providers/hosts';
export * from './providers/presets';
export * from './providers/record';
export * from './model_selection';
export * from './store/deps';
export * from './store/model_store';
export * from './store/snapshot';
export * from './store/host';

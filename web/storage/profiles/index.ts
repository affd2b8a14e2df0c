export * from './files';
export * from './profile_service';
export * from './display_path';

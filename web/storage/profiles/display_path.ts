// The address a page shows a stored image or icon by: names of icons, data and web addresses stay
// as they are; a file path, absolute or relative to the base folder, becomes an asset-protocol
// address.
export const ASSET_HOST = 'asset.localhost';

export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path);
}

export function resolveDisplayPath(value: string | null | undefined, base?: string | null): string {
  if (!value) return '';
  if (value.startsWith('ph:') || value.startsWith('data:') || value.startsWith('http') || value.includes(ASSET_HOST) || value.startsWith('asset:')) {
    return value;
  }
  if (value.startsWith('/') || !base) return convertFileSrc(value);
  const root = base.replace(/[\\/]+$/, '');
  const rel = value.replace(/^[\\/]+/, '').replace(/\\/g, '/');
  return convertFileSrc(root + '/' + rel);
}

// The address a page shows a stored image or icon by: names of icons, data and web addresses stay
// as they are; a file path, absolute or relative to the base folder, becomes an asset-protocol
// address.
export const ASSET_HOST = 'asset.localhost';

const DESKTOP_PREFIX = 'asset://localhost/';

// The desktop shell's form, for addresses that are kept or handed to other windows (a mini-app
// window's page, files written for it): no window's token goes into them.
export function desktopFileSrc(path: string): string {
  return DESKTOP_PREFIX + encodeURIComponent(path);
}

// The address this page shows a file by: the shell's own form (browser mode serves the protocol
// on its bridge, for this window's token), else the desktop's.
export function convertFileSrc(path: string): string {
  const shell = globalThis.window?.__ORBITANE__?.core?.convertFileSrc;
  return typeof shell === 'function' ? shell(path) : desktopFileSrc(path);
}

export function resolveDisplayPath(value: string | null | undefined, base?: string | null): string {
  if (!value) return '';
  // A kept desktop address of a file names the file in this shell's form.
  if (value.startsWith(DESKTOP_PREFIX)) {
    try {
      return convertFileSrc(decodeURIComponent(value.slice(DESKTOP_PREFIX.length).split(/[?#]/)[0]));
    } catch {
      return value;
    }
  }
  if (value.startsWith('ph:') || value.startsWith('data:') || value.startsWith('http') || value.includes(ASSET_HOST) || value.startsWith('asset:')) {
    return value;
  }
  if (value.startsWith('/') || !base) return convertFileSrc(value);
  const root = base.replace(/[\\/]+$/, '');
  const rel = value.replace(/^[\\/]+/, '').replace(/\\/g, '/');
  return convertFileSrc(root + '/' + rel);
}

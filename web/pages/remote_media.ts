// Downloads of pictures and clips from elsewhere: the backend fetches them (never the page), into
// the temporary folder.
import { orbitane } from '../api/global';

let downloads = 0;
const TEMP_DIRECTORY = 12;

/** A fresh download's id (`kind` and a count) and its path in the temporary folder, where `name`
 * places it by its id. */
export async function tempDownload(kind: string, name: (id: string) => string): Promise<{ id: string; path: string }> {
  const temp = String(await orbitane().core.invoke('plugin:path|resolve_directory', { directory: TEMP_DIRECTORY })).replace(/[\\/]+$/, '');
  const id = kind + '-' + Date.now() + '-' + ++downloads;
  return { id, path: temp + '/' + name(id) };
}

/** A picture or clip fetched by the backend to `path`: from public addresses only, media only. */
export async function downloadPublicMedia(id: string, url: string, path: string): Promise<void> {
  await orbitane().core.invoke('fs_download_file', { id, url, targetPath: path, mediaOnly: true, publicOnly: true });
}

/** Fetches a remote picture through the backend into the temporary folder and answers the
 * address this page shows it by. */
export async function loadRemoteMedia(url: string): Promise<string> {
  const ext = (/\.(png|jpe?g|gif|webp|bmp|svg|avif|mp4|webm|mp3|wav|ogg)(?:[?#]|$)/i.exec(url)?.[1] ?? 'bin').toLowerCase();
  const { id, path } = await tempDownload('remote-media', (id) => 'orbitane-remote-media/' + id + '.' + ext);
  await downloadPublicMedia(id, url, path);
  // The shell's own form of a file's address (browser mode serves it on the bridge).
  return orbitane().core.convertFileSrc(path);
}

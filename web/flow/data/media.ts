// Media of a node's output: how a reference's type is told, the extensions by MIME type, and the
// extensions a file must have to be copied or kept as media.
export const VIDEO_EXT = /\.(mp4|webm|mov|mkv|avi)(\?|$)/i;
export const AUDIO_EXT = /\.(mp3|wav|ogg|m4a|aac)(\?|$)/i;

export const MIME_EXTENSIONS: Record<string, string> = {
  'image/png': '.png',
  'image/jpeg': '.jpg',
  'image/jpg': '.jpg',
  'image/webp': '.webp',
  'image/gif': '.gif',
  'video/mp4': '.mp4',
  'video/webm': '.webm',
  'audio/mpeg': '.mp3',
  'audio/mp3': '.mp3',
  'audio/wav': '.wav',
  'audio/ogg': '.ogg',
};

export const TYPE_EXTENSIONS: Record<string, string> = { image: '.png', video: '.mp4', audio: '.mp3' };

// What a local file must end in to be copied into a node folder, and what a download must be.
export const MEDIA_FILE = /\.(png|jpe?g|gif|webp|bmp|svg|ico|avif|mp4|webm|mov|mkv|avi|m4v|mp3|wav|ogg|m4a|aac|flac|opus)$/i;
export const MEDIA_CONTENT_TYPES = ['image/', 'video/', 'audio/'] as const;
// The largest remote file taken into a node folder.
export const MAX_MEDIA_BYTES = 200 * 1024 * 1024;

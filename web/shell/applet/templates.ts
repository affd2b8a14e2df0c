// The built-in pages of mini-app templates, each loaded the first time it is asked for.
export const EPUB_READER = 'epub-reader';

export function isEpubReader(name: string): boolean {
  return name === EPUB_READER || name === EPUB_READER + '.html';
}

export async function miniAppTemplate(name: string): Promise<string | null> {
  if (isEpubReader(name)) return (await import('virtual:orbitane-sdk/epub-reader')).page;
  return null;
}

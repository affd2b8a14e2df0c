import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { dirname } from 'node:path';

const SOURCE = '/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf';
const RANGES = 'U+0020-007E,U+00A0-00FF,U+2000-206F,U+2100-22FF,U+2460-24FF,U+2500-26FF,U+3000-30FF,U+4E00-9FFF,U+FE30-FE4F,U+FF00-FFEF';

// Glyphs are padded to 4 bytes: the PDF writer's own subsetter places glyphs by even offsets and
// loses every glyph that follows one of odd length.
const SCRIPT = `
import sys
from fontTools import subset
from fontTools.ttLib import TTFont
src, dst, ranges = sys.argv[1:4]
font = TTFont(src, lazy=True, recalcBBoxes=False)
s = subset.Subsetter(subset.Options())
s.populate(unicodes=subset.parse_unicodes(ranges))
s.subset(font)
font['glyf'].padding = 4
font.save(dst)
`;

// The PDF writer's Chinese font: a freely licensed TrueType from the system's font packages, cut
// down to the scripts Chinese documents use. Without the font or the subsetter nothing is packed
// and the PDF writer falls back to its standard fonts.
export async function packCjkFont(target) {
  if (!existsSync(SOURCE)) {
    console.warn(`web: ${SOURCE} is missing (scripts/setup installs it); PDFs will have no Chinese font`);
    return false;
  }
  await mkdir(dirname(target), { recursive: true });
  for (const python of ['/usr/bin/python3', 'python3']) {
    const r = spawnSync(python, ['-c', SCRIPT, SOURCE, target, RANGES], { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status === 0 && existsSync(target)) return true;
  }
  console.warn('web: the font subsetter (python3-fonttools, scripts/setup installs it) is missing; PDFs will have no Chinese font');
  return false;
}

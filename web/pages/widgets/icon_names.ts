// Icon names ("ph:" + kebab-case name, optionally ending in a weight) and the components of the
// icon set they resolve to.

// "ph:robot-fill" -> "robot"; "Robot Fill" -> "robot-fill": the prefix goes only with a
// separator after it, the "-fill" only when it ends the name as given.
export function normaliseIconPictureName(name: string): string {
  return name
    .toLowerCase()
    .replace(/^(?:phosphor|ph|icon)[:\s-]+/, '')
    .replace(/-fill$/, '')
    .trim()
    .replace(/[\s_]+/g, '-');
}

export type IconWeight = 'thin' | 'light' | 'regular' | 'bold' | 'fill' | 'duotone';

const WEIGHTS: readonly IconWeight[] = ['fill', 'bold', 'duotone', 'thin', 'light'];

// Names the pages use that the icon set spells otherwise.
export const ICON_ALIASES: Readonly<Record<string, string>> = {
  PhStarFill: 'PhStar',
  PhCheckBold: 'PhCheck',
  PhXBold: 'PhX',
  PhLightningFill: 'PhLightning',
  PhSparkleDuotone: 'PhSparkle',
  PhCheckCircleFill: 'PhCheckCircle',
  PhXCircleFill: 'PhXCircle',
  PhCubeDuotone: 'PhCube',
  PhLockKeyDuotone: 'PhLockKey',
  PhDownloadSimpleBold: 'PhDownloadSimple',
  PhPhosphorStar: 'PhStar',
  PhMail: 'PhEnvelope',
  PhWarningBold: 'PhWarning',
};

// "file-pdf" -> "FilePdf"
export const pascal = (kebab: string) =>
  kebab
    .split('-')
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join('');

export interface ResolvedIcon {
  component: string; // "PhStar"
  weight: IconWeight | null; // the weight the name ends in, when that is how it was found
}

// The component an icon name stands for: the whole name, its alias, then the name without its
// weight suffix (and that one's alias). Null when none is in the set.
// "ph:" and a kebab-case name (letters in either case).
export const hasIconNameForm = (name: string) => /^ph:[a-z0-9]+(-[a-z0-9]+)*$/i.test(name);

export function resolveIconName(name: string, has: (component: string) => boolean): ResolvedIcon | null {
  if (!hasIconNameForm(name)) return null;
  const kebab = name.slice(3).toLowerCase();
  const full = `Ph${pascal(kebab)}`;
  const suffix = WEIGHTS.find((w) => kebab.endsWith(`-${w}`)) ?? null;
  const pick = (component: string | undefined) => (component !== undefined && has(component) ? component : null);
  const direct = pick(full);
  if (direct) return { component: direct, weight: null };
  const aliased = pick(ICON_ALIASES[full]);
  if (aliased) return { component: aliased, weight: suffix };
  if (suffix) {
    const bare = `Ph${pascal(kebab.slice(0, -suffix.length - 1))}`;
    const found = pick(bare) ?? pick(ICON_ALIASES[bare]);
    if (found) return { component: found, weight: suffix };
  }
  return null;
}

// The key outside clients present to the local gateway: "ob-sk-" and 24 characters, each drawn
// uniformly from the 62 letters and digits by the system's cryptographic random source.
export const KEY_PREFIX = 'ob-sk-';
export const KEY_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export const KEY_LENGTH = 24;
export const KEY_FORM = /^ob-sk-[A-Za-z0-9]{24}$/;

export type RandomSource = (bytes: Uint8Array) => Uint8Array;
const systemRandom: RandomSource = (bytes) => crypto.getRandomValues(bytes);

// `count` characters of the alphabet. A byte of 248 or more is drawn again: 248 = 4 × 62, so
// every character stays equally likely.
export function randomKeyChars(count: number, random: RandomSource = systemRandom): string {
  let out = '';
  const buf = new Uint8Array(Math.min(65536, Math.max(32, count + (count >> 2))));
  while (out.length < count) {
    random(buf);
    for (const b of buf) {
      if (b >= 248) continue;
      out += KEY_ALPHABET[b % 62];
      if (out.length === count) break;
    }
  }
  return out;
}

export function generateKey(random: RandomSource = systemRandom): string {
  return KEY_PREFIX + randomKeyChars(KEY_LENGTH, random);
}

// The gateway key's form and the uniformity of its characters.
import { describe, expect, it } from 'vitest';
import { KEY_ALPHABET, KEY_FORM, generateKey, randomKeyChars } from '../../../web/storage/settings/proxy_key';

describe('gateway key', () => {
  it('has the form "ob-sk-" and 24 letters or digits, fresh each time', () => {
    const keys = new Set(Array.from({ length: 50 }, () => generateKey()));
    expect(keys.size).toBe(50);
    for (const k of keys) {
      expect(k).toMatch(KEY_FORM);
      expect(k).toHaveLength(30);
    }
  });

  it('draws each of the 62 characters equally often (chi-squared over 10^5 characters)', () => {
    const n = 100_000;
    const counts = new Map<string, number>();
    for (const c of randomKeyChars(n)) counts.set(c, (counts.get(c) ?? 0) + 1);
    expect([...counts.keys()].sort().join('')).toBe([...KEY_ALPHABET].sort().join(''));
    const expected = n / 62;
    let chi2 = 0;
    for (const c of KEY_ALPHABET) chi2 += ((counts.get(c) ?? 0) - expected) ** 2 / expected;
    // 61 degrees of freedom: above 124 happens by chance once in a million runs; a plain modulo
    // of random bytes (the first 8 characters twice as likely in part) lands near 1,000.
    expect(chi2).toBeLessThan(124);
  });

  it('draws again rather than fold the bytes beyond the last whole round of the alphabet', () => {
    // Every byte value once: 248 of them map to characters (4 each), the 8 above are dropped.
    let next = 0;
    const sequential = (b: Uint8Array) => {
      for (let i = 0; i < b.length; i++) b[i] = next++ % 256;
      return b;
    };
    const counts = new Map<string, number>();
    for (const c of randomKeyChars(62 * 4 * 10, sequential)) counts.set(c, (counts.get(c) ?? 0) + 1);
    expect(new Set(counts.values())).toEqual(new Set([40]));
  });
});

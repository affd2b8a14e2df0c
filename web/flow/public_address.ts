// Whether an address a model or a page wrote may be fetched: only http(s) to a host that is not
// this machine, the local network, link-local or otherwise reserved. Hosts are taken as the URL
// parser reads them (so "0x7f.1" and "2130706433" are 127.0.0.1, "[::ffff:127.0.0.1]" is
// "[::ffff:7f00:1]"); IPv6 is parsed whole, with the IPv4 forms embedded in it. A name is judged
// by itself (it is not resolved here): "localhost" and names under it are refused.

// [first address as a 32-bit number, prefix length]
const IPV4_BLOCKED: readonly [number, number][] = [
  [0x00000000, 8], // "this network"
  [0x0a000000, 8], // private
  [0x64400000, 10], // shared address space (carrier NAT)
  [0x7f000000, 8], // loopback
  [0xa9fe0000, 16], // link-local
  [0xac100000, 12], // private
  [0xc0000000, 24], // protocol assignments
  [0xc0000200, 24], // documentation
  [0xc0a80000, 16], // private
  [0xc6120000, 15], // benchmarking
  [0xc6336400, 24], // documentation
  [0xcb007100, 24], // documentation
  [0xe0000000, 4], // multicast
  [0xf0000000, 4], // reserved, broadcast
];

export function parseIpv4(text: string): number | null {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  let n = 0;
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p) || Number(p) > 255) return null;
    n = n * 256 + Number(p);
  }
  return n;
}

export function isPublicIpv4(n: number): boolean {
  return !IPV4_BLOCKED.some(([base, bits]) => (bits === 0 ? true : Math.floor(n / 2 ** (32 - bits)) === Math.floor(base / 2 ** (32 - bits))));
}

// The eight 16-bit groups of an IPv6 address (with "::" and a trailing dotted IPv4), or null.
export function parseIpv6(text: string): number[] | null {
  let s = text;
  if (s.startsWith('[') && s.endsWith(']')) s = s.slice(1, -1);
  if (s.includes('%')) return null; // a zone names a local interface
  // A trailing dotted IPv4 stands for the last two groups.
  const lastColon = s.lastIndexOf(':');
  if (lastColon >= 0 && s.slice(lastColon + 1).includes('.')) {
    const v4 = parseIpv4(s.slice(lastColon + 1));
    if (v4 === null) return null;
    s = s.slice(0, lastColon + 1) + Math.floor(v4 / 65536).toString(16) + ':' + (v4 % 65536).toString(16);
  }
  const halves = s.split('::');
  if (halves.length > 2) return null;
  const group = (g: string) => (/^[0-9a-fA-F]{1,4}$/.test(g) ? parseInt(g, 16) : NaN);
  const head = halves[0] ? halves[0].split(':').map(group) : [];
  const back = halves.length === 2 && halves[1] ? halves[1].split(':').map(group) : [];
  if ([...head, ...back].some((g) => Number.isNaN(g))) return null;
  const have = head.length + back.length;
  if (halves.length === 1) return have === 8 ? head : null;
  if (have > 7) return null;
  return [...head, ...new Array(8 - have).fill(0), ...back];
}

const v4Of = (g: number[], at: number) => g[at] * 65536 + g[at + 1];

export function isPublicIpv6(g: number[]): boolean {
  const zeros = (from: number, to: number) => g.slice(from, to).every((x) => x === 0);
  if (zeros(0, 8)) return false; // "::"
  if (zeros(0, 7) && g[7] === 1) return false; // loopback
  if (zeros(0, 5) && g[5] === 0xffff) return isPublicIpv4(v4Of(g, 6)); // mapped
  if (zeros(0, 6)) return isPublicIpv4(v4Of(g, 6)); // compatible
  if (zeros(0, 4) && g[4] === 0xffff && g[5] === 0) return isPublicIpv4(v4Of(g, 6)); // translated
  if (g[0] === 0x64 && g[1] === 0xff9b && zeros(2, 6)) return isPublicIpv4(v4Of(g, 6)); // NAT64
  if (g[0] === 0x2002) return isPublicIpv4(v4Of(g, 1)); // 6to4
  if ((g[0] & 0xfe00) === 0xfc00) return false; // unique local fc00::/7
  if ((g[0] & 0xffc0) === 0xfe80) return false; // link-local fe80::/10
  if ((g[0] & 0xffc0) === 0xfec0) return false; // site-local fec0::/10
  if ((g[0] & 0xff00) === 0xff00) return false; // multicast
  if (g[0] === 0x2001 && g[1] === 0x0db8) return false; // documentation
  if (g[0] === 0x0100 && zeros(1, 4)) return false; // discard-only 100::/64
  return true;
}

export function isPublicHost(host: string): boolean {
  let h = host.toLowerCase();
  if (h.startsWith('[')) {
    const g = parseIpv6(h);
    return g !== null && isPublicIpv6(g);
  }
  h = h.replace(/\.+$/, '');
  if (!h) return false;
  const v4 = parseIpv4(h);
  if (v4 !== null) return isPublicIpv4(v4);
  if (/^[\d.]+$/.test(h) || h.includes(':')) return false; // a numeric form the parser did not make canonical
  return h !== 'localhost' && !h.endsWith('.localhost');
}

// The parsed address when it may be fetched, else null.
export function publicUrl(address: string): URL | null {
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return null;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  if (u.username || u.password) return null;
  return isPublicHost(u.hostname) ? u : null;
}

export function isPublicUrl(address: string): boolean {
  return publicUrl(address) !== null;
}

// The public-address check every fetch of a model-chosen address goes through: a table of
// addresses, and the loopback forms tried against a listener bound to 127.0.0.1 only.
import { createServer, connect, type AddressInfo, type Server } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { isPublicUrl, parseIpv6 } from '../../../web/flow/public_address';

describe('public addresses', () => {
  it.each([
    // loopback in every spelling the URL parser accepts
    ['http://127.0.0.1/x', false],
    ['http://127.1.2.3/', false],
    ['http://2130706433/', false],
    ['http://0x7f.1/', false],
    ['http://0177.0.0.1/', false],
    ['http://localhost/', false],
    ['http://LOCALHOST./', false],
    ['http://foo.localhost./', false],
    ['http://[::1]/', false],
    ['http://[0:0:0:0:0:0:0:1]/', false],
    ['http://[::ffff:127.0.0.1]/', false],
    ['http://[::ffff:7f00:1]/', false],
    ['http://[::127.0.0.1]/', false],
    ['http://[::ffff:0:127.0.0.1]/', false],
    ['http://[64:ff9b::127.0.0.1]/', false],
    ['http://[2002:7f00:1::]/', false],
    // unspecified, private, shared, link-local and the like
    ['http://[::]/', false],
    ['http://0.0.0.0/', false],
    ['http://0.1.2.3/', false],
    ['http://10.1.2.3/', false],
    ['http://100.64.0.1/', false],
    ['http://100.127.255.255/', false],
    ['http://169.254.169.254/latest', false],
    ['http://172.16.0.1/', false],
    ['http://172.31.255.255/', false],
    ['http://192.168.1.1/', false],
    ['http://224.0.0.1/', false],
    ['http://255.255.255.255/', false],
    ['http://[fc00::1]/', false],
    ['http://[fd12:3456::1]/', false],
    ['http://[fe80::1]/', false],
    ['http://[febf::1]/', false],
    ['http://[::ffff:10.0.0.1]/', false],
    ['http://[::ffff:192.168.0.1]/', false],
    ['http://[ff02::1]/', false],
    // not http(s), or with credentials
    ['file:///etc/passwd', false],
    ['ftp://example.com/a.png', false],
    ['javascript:alert(1)', false],
    ['http://user:pw@example.com/', false],
    ['not a url', false],
    // public
    ['https://example.com/a.png?x=1', true],
    ['http://8.8.8.8/', true],
    ['http://100.63.255.255/', true],
    ['http://100.128.0.1/', true],
    ['http://172.15.255.255/', true],
    ['http://172.32.0.1/', true],
    ['http://169.253.0.1/', true],
    ['http://1.0.0.1/', true],
    ['https://[2606:4700::1111]/', true],
    ['http://[::ffff:8.8.8.8]/', true],
    ['https://cdn.example.com./img.png', true],
    ['https://localhost.example.com/', true],
  ])('%s → %s', (url, want) => {
    expect(isPublicUrl(url)).toBe(want);
  });

  it('parses IPv6 whole or refuses it', () => {
    expect(parseIpv6('[1:2:3:4:5:6:7:8]')).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(parseIpv6('::ffff:1.2.3.4')).toEqual([0, 0, 0, 0, 0, 0xffff, 0x102, 0x304]);
    expect(parseIpv6('1::')).toEqual([1, 0, 0, 0, 0, 0, 0, 0]);
    for (const bad of ['1:2:3:4:5:6:7', '1::2::3', '1:2:3:4:5:6:7:8:9', '::g', '::1.2.3', 'fe80::1%eth0', '1:2:3:4:5:6:7::8']) expect(parseIpv6(bad)).toBeNull();
  });
});

describe('against a listener on 127.0.0.1', () => {
  let server: Server;
  let port = 0;
  beforeAll(async () => {
    server = createServer((s) => s.end());
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    port = (server.address() as AddressInfo).port;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  const reaches = (host: string) =>
    new Promise<boolean>((resolve) => {
      const s = connect({ host, port }, () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });

  it('refuses the forms that do reach it', async () => {
    // The mapped form is a way to the loopback listener: it must be refused like 127.0.0.1.
    expect(await reaches('::ffff:127.0.0.1')).toBe(true);
    expect(await reaches('127.0.0.1')).toBe(true);
    for (const host of ['127.0.0.1', '[::ffff:127.0.0.1]', '[::ffff:7f00:1]', 'localhost', '2130706433', '0x7f000001']) {
      expect(isPublicUrl(`http://${host}:${port}/api/get_machine_code`)).toBe(false);
    }
  });
});
